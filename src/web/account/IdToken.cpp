/*
 * Decides whether an ID token's payload may name a user. ReadIdToken cuts the token at its two
 * dots, decodes the middle part and checks issuer, audience and expiry on the parsed JSON, then
 * reads the same text into the claims record. A failed check gives no claims and does not say
 * which one it was.
 */
#include "web/account/IdToken.h"

#include <boost/json.hpp>
#include <cmath>

#include "platform/crypto/Base64.h"
#include "web/contract/Contract.h"

namespace web::account {

namespace json = boost::json;

namespace {

std::string_view TrimSlash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// OpenID Connect allows "aud" to be one string or an array of them. Array items of another type
// are passed over and do not refuse the token.
bool HasAudience(const json::value& aud, std::string_view audience) {
  if (aud.is_string()) return aud.as_string() == audience;
  if (!aud.is_array()) return false;
  for (const auto& item : aud.as_array()) {
    if (item.is_string() && item.as_string() == audience) return true;
  }
  return false;
}

// The parser yields one of three number kinds; each becomes a double, so a fractional expiry works
// too. The skew is subtracted from the present: with an expiry of 1000 and a skew of 300, the
// token passes until just before 1300. A missing number type, such as a string, counts as expired.
bool NotExpired(const json::value& exp, std::chrono::system_clock::time_point now) {
  double seconds = 0;
  if (exp.is_int64()) {
    seconds = static_cast<double>(exp.as_int64());
  } else if (exp.is_uint64()) {
    seconds = static_cast<double>(exp.as_uint64());
  } else if (exp.is_double() && std::isfinite(exp.as_double())) {
    seconds = exp.as_double();
  } else {
    return false;
  }
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count() -
                            static_cast<double>(kIdTokenClockSkew.count());
  return nowSeconds < seconds;
}

}  // namespace

std::optional<web::contract::IdTokenClaims> ReadIdToken(std::string_view idToken,
                                                        const IdTokenExpectations& expected) {
  // Comes first, so that an oversized token is neither decoded nor parsed.
  if (idToken.size() > kMaxIdTokenChars) return std::nullopt;
  const auto first = idToken.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = idToken.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Exactly two dots are accepted; a five-part encrypted token ends here.
  if (idToken.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  const auto payloadBytes =
      platform::crypto::Base64UrlDecode(idToken.substr(first + 1, second - first - 1));
  if (!payloadBytes) return std::nullopt;
  const std::string payload(payloadBytes->begin(), payloadBytes->end());

  json::error_code ec;
  const json::value document = json::parse(payload, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const auto& claims = document.as_object();
  const auto* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() ||
      TrimSlash(iss->as_string()) != TrimSlash(expected.issuer)) {
    return std::nullopt;
  }
  const auto* aud = claims.if_contains("aud");
  if (aud == nullptr || !HasAudience(*aud, expected.audience)) return std::nullopt;
  const auto* exp = claims.if_contains("exp");
  if (exp == nullptr || !NotExpired(*exp, expected.now)) return std::nullopt;

  // A missing subject is not refused here; Callback checks Sub itself.
  auto read =
      web::contract::Read<web::contract::IdTokenClaims>(payload, web::contract::Settings::Context);
  if (!read.Ok() || !read.value) return std::nullopt;
  return std::move(read.value);
}

}  // namespace web::account
