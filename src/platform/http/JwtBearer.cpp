/*
 * Authenticates requests by a signed token in the Authorization header. Validation runs from cheap
 * to costly and from form to content: size and shape, decoding, header rules, signature, then the
 * claims, which become an identity only when all checks pass. Keys come from the configuration
 * manager, which throws when it has none to offer. The handler turns that exception into a failure
 * with a mark in the request's items, and Challenge reads the mark to answer "try again later"
 * instead of 401.
 */
#include "platform/http/JwtBearer.h"

#include <boost/json.hpp>
#include <cmath>

#include "platform/crypto/Base64.h"
#include "platform/http/HttpLimits.h"
#include "platform/logging/Logger.h"

namespace platform::http {
namespace json = boost::json;
namespace {

std::optional<json::object> DecodeJsonPart(std::string_view part) {
  const auto bytes = platform::crypto::Base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  auto value = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// Boost.JSON stores a number by its form, so 1700000000 arrives as an integer and 1700000000.5 as
// a double; both are taken. A missing key, a string or a non-finite number gives nothing, and the
// caller decides what that means.
std::optional<double> NumericDate(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double() && std::isfinite(v->as_double())) return v->as_double();
  return std::nullopt;
}

// Strings are copied as they are, since serializing would put quotes around them; numbers, objects
// and nested arrays become their JSON text.
std::string ClaimText(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return json::serialize(v);
}

JwtValidationResult Refuse(std::string why) { return {std::nullopt, std::move(why)}; }

constexpr const char* kErrorItem = "platform.http.bearer.error";
// Set when the token could not be checked (the authority's keys are not at hand).
constexpr const char* kUncheckedItem = "platform.http.bearer.unchecked";

}  // namespace

JwtValidator::JwtValidator(JwtValidationParameters parameters,
                           std::shared_ptr<OpenIdConfigurationManager> configuration,
                           const host::IClock& clock)
    : parameters_(std::move(parameters)), configuration_(std::move(configuration)), clock_(clock) {}

JwtValidationResult JwtValidator::Validate(std::string_view token) const {
  // Checked before any decoding, so that the size of the token bounds the work below.
  if (token.size() > kMaxBearerTokenChars) return Refuse("The token is too large");
  const auto dot1 = token.find('.');
  // Exactly two dots are required: "a.b.c" has them at 1 and 3, "a.b" leaves dot2 at npos, and
  // "a.b.c.d" is caught by the search for a third.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Refuse("The token is not a signed JWT");
  }
  const auto header = DecodeJsonPart(token.substr(0, dot1));
  const auto payload = DecodeJsonPart(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = platform::crypto::Base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !payload || !signature) return Refuse("The token is malformed");

  const auto* alg = header->if_contains("alg");
  // The algorithm is fixed here and the token can only agree with it; letting the token choose
  // would let its sender pick the check.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "RS256") {
    return Refuse("The token's algorithm is not accepted");
  }
  // "crit" lists extensions that a receiver must understand or else reject the token; none are
  // handled here.
  if (header->contains("crit")) return Refuse("The token has critical header parameters");
  // Stays empty when the token names no key, and then each signing key is tried in turn.
  std::string kid;
  if (const auto* k = header->if_contains("kid")) {
    if (!k->is_string()) return Refuse("The token's key id is malformed");
    kid = std::string(k->as_string());
  }

  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, not the decoded JSON.
  const auto signedPart = token.substr(0, dot2);
  const auto verifyWith = [&](const OpenIdConfiguration& config, bool& keyFound) {
    keyFound = false;
    for (const auto& [id, key] : config.signingKeys) {
      if (!kid.empty() && id != kid) continue;
      keyFound = true;
      if (key->VerifyRs256(platform::crypto::AsBytes(signedPart), *signature)) return true;
    }
    return false;
  };
  bool keyFound = false;
  bool verified = verifyWith(*configuration_->Get(), keyFound);
  // Asks for newer keys only when no key matched the id, as after a key rotation; a bad signature
  // under a known key causes no refetch. Refresh does not wait for the fetch, so this second try
  // sees the set held at that moment.
  if (!verified && !keyFound) verified = verifyWith(*configuration_->Refresh(), keyFound);
  if (!keyFound) return Refuse("The signature key was not found");
  if (!verified) return Refuse("The signature is invalid");

  const auto* iss = payload->if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != parameters_.issuer) {
    return Refuse("The issuer is invalid");
  }
  // "aud" may be one string or an array, of which one matching item is enough; items that are not
  // strings are passed over.
  bool audienceOk = false;
  if (const auto* aud = payload->if_contains("aud")) {
    if (aud->is_string()) {
      audienceOk = aud->as_string() == parameters_.audience;
    } else if (aud->is_array()) {
      for (const auto& a : aud->as_array())
        audienceOk = audienceOk || (a.is_string() && a.as_string() == parameters_.audience);
    }
  }
  if (!audienceOk) return Refuse("The audience is invalid");

  const double now = std::chrono::duration<double>(clock_.UtcNow().time_since_epoch()).count();
  const double skew = static_cast<double>(parameters_.clockSkew.count());
  const auto exp = NumericDate(*payload, "exp");
  if (!exp) return Refuse("The token has no expiration time");
  // With a skew of 300, a token whose "exp" is 1000 is accepted up to 1300, and one whose "nbf" is
  // 1000 is accepted from 700 on.
  if (now > *exp + skew) return Refuse("The token is expired");
  // "nbf" is optional, but one that is present and not a number refuses the token rather than
  // being ignored.
  if (payload->contains("nbf")) {
    const auto nbf = NumericDate(*payload, "nbf");
    if (!nbf || now + skew < *nbf) return Refuse("The token is not valid yet");
  }

  ClaimsIdentity identity(std::string(kFederationAuthenticationType), {}, "name");
  // An "aud" of ["a","b"] gives two "aud" claims; an empty array or a null value gives none.
  for (const auto& [name, value] : *payload) {
    if (value.is_array()) {
      for (const auto& item : value.as_array())
        identity.AddClaim({std::string(name), ClaimText(item), parameters_.issuer});
    } else if (!value.is_null()) {
      identity.AddClaim({std::string(name), ClaimText(value), parameters_.issuer});
    }
  }
  return {ClaimsPrincipal(std::move(identity)), {}};
}

JwtBearerHandler::JwtBearerHandler(std::shared_ptr<const JwtValidator> validator,
                                   std::function<Response()> unavailable)
    : validator_(std::move(validator)), unavailable_(std::move(unavailable)) {}

AuthenticateResult JwtBearerHandler::Authenticate(Request& request) {
  const auto header = request.Header("Authorization");
  if (!header || !StartsWithIgnoreCase(*header, "Bearer ")) return AuthenticateResult::NoResult();
  const auto token = TrimWhitespace(header->substr(7));
  if (token.empty()) return AuthenticateResult::NoResult();
  JwtValidationResult result;
  try {
    result = validator_->Validate(token);
  } catch (const OpenIdConfigurationError& e) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    auto last = lastWarning_.load();
    // Zero means no warning yet. When several threads see the same old time, the exchange succeeds
    // for one of them, so a single warning is written: after one at second 100, the next may come
    // at 160.
    if ((last == 0 || now - last >= kAuthorityWarningInterval.count()) &&
        lastWarning_.compare_exchange_strong(last, now)) {
      platform::logging::Logger(kLogCategory)
          .Warning("Bearer tokens cannot be checked: the authority is unavailable: {Reason}",
                   std::string(e.what()));
    }
    result.error = "The signing keys are not available";
    // result.principal is still empty here, so the code below reports a failure; this mark is what
    // tells it apart from a refused token.
    request.items[kUncheckedItem] = true;
  }
  if (!result.principal) {
    request.items[kErrorItem] = result.error;
    return AuthenticateResult::Fail({}, result.error);
  }
  return AuthenticateResult::Success({}, std::move(*result.principal));
}

void JwtBearerHandler::Challenge(Request& request, Response& response,
                                 const AuthenticateResult& result) {
  if (request.items.contains(kUncheckedItem)) {
    auto answer = unavailable_ ? unavailable_() : Response::Status(503);
    response.status = answer.status;
    response.body = std::move(answer.body);
    // Set replaces headers of the same name, while others already on the response stay; a
    // Retry-After from either source is kept.
    for (const auto& [name, value] : answer.headers.Fields()) response.headers.Set(name, value);
    if (!response.headers.Contains("Retry-After"))
      response.headers.Set("Retry-After", std::to_string(kBusyRetryAfter.count()));
    return;
  }
  response.status = 401;
  if (result.kind == AuthenticateResult::Kind::Failure) {
    // The failure text goes between the quotes unescaped, so the texts given to Refuse must hold
    // no double quote or backslash.
    response.headers.Add(
        "WWW-Authenticate",
        "Bearer error=\"invalid_token\", error_description=\"" + result.failure + "\"");
  } else {
    response.headers.Add("WWW-Authenticate", "Bearer");
  }
}

}  // namespace platform::http
