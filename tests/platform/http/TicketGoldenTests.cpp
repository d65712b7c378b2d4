/*
 * Pins the sealed form of an authentication ticket to known bytes and checks that altered ones are
 * refused. Sample and FixedKey return the same ticket and key on every call, so their results can
 * be compared with the constants. One test goes from ticket to text, text to cookie and cookie
 * back to ticket; the other damages the cookie or changes the key or purpose.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/crypto/Base64.h"
#include "platform/http/AuthenticationTicket.h"

namespace platform::http {
namespace {

using namespace std::chrono;
namespace crypto = platform::crypto;

constexpr std::string_view kPurpose = "golden-tests";

crypto::AesKey FixedKey() {
  crypto::AesKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

AuthenticationTicket Sample() {
  AuthenticationTicket ticket;
  ticket.scheme = "Cookies";
  // The first claim names no issuer and is written with "LOCAL AUTHORITY" in the golden text,
  // while the second names its own, so both forms are covered.
  ticket.principal.AddIdentity(
      ClaimsIdentity("oidc", {{"sub", "42"}, {"role", "admin", "https://issuer.example"}}, "sub"));
  const system_clock::time_point issued = sys_days{year{2026} / January / 1};
  ticket.SetIssued(issued);
  ticket.SetExpires(issued + hours{1});
  return ticket;
}

// What Sample() seals to: the ticket's text, and that text sealed under
// FixedKey() with the nonce a0..ab (computed apart from this code base), as a
// cookie carries it. Cookies already handed out must keep opening.
constexpr std::string_view kGoldenText =
    R"({"v":1,"s":"Cookies","p":{".expires":"Thu, 01 Jan 2026 01:00:00 GMT",)"
    R"(".issued":"Thu, 01 Jan 2026 00:00:00 GMT"},"i":[{"a":"oidc","n":"sub","c":)"
    R"([["sub","42","LOCAL AUTHORITY"],["role","admin","https://issuer.example"]]}]})";
constexpr std::string_view kGoldenCookie =
    "oKGio6SlpqeoqaqrnToKD3_6Lp0RR73xRBWvtRnJKjK-lTJOpnUEqBrTBWigEzTdlQAHVSqwJPg4WsmY"
    "KTt0eFDmOk5wZDtunkC1kPPx0U0ch8qJh5GKfevs9piZY96I5fGoWqQUULqDqn-ir7QbkTOetauu-0Ed"
    "0aqQBAY5Q5SFTrldDfX8y90xkW_pM95d6WDzYlV70qlxaKuN0_veHtzy1q7J_5_ZjYt7aIdUP_DjPghZ"
    "0EN_e02PmrpVVJL0Z0SCHOPmG1AyoDN1XEI4uRPrlMKaLjO6LFYc0CqIiZhTBvrlsLwFmF5zHMVRjzEZ"
    "r71PXHQY4eE";

TEST(TicketGolden, SealsTheSameTextAndOpensAKnownCookie) {
  const TicketProtector protector(FixedKey(), std::string(kPurpose));
  // Protect takes no nonce from the caller, so its output is not compared directly. It is opened
  // with the same key and purpose, and the text inside is compared.
  const auto sealed = crypto::Base64UrlDecode(protector.Protect(Sample()));
  ASSERT_TRUE(sealed);
  const auto text = crypto::AesGcmOpen(FixedKey(), *sealed, crypto::AsBytes(kPurpose));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), kGoldenText);

  // Sixteen base64url characters carry 16 × 6 = 96 bits, exactly the 12 nonce bytes at the front
  // of the cookie. Sealing with that nonce makes the result repeatable.
  const auto nonce = crypto::Base64UrlDecode(kGoldenCookie.substr(0, 16));
  ASSERT_TRUE(nonce);
  EXPECT_EQ(crypto::Base64UrlEncode(crypto::AesGcmSealWithNonce(
                FixedKey(), *nonce, crypto::AsBytes(kGoldenText), crypto::AsBytes(kPurpose))),
            kGoldenCookie);

  // Opened twice: a second open on the same thread starts from a clean state.
  for (int round = 0; round < 2; ++round) {
    const auto ticket = protector.Unprotect(kGoldenCookie);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->scheme, "Cookies");
    EXPECT_EQ(ticket->properties, Sample().properties);
    ASSERT_EQ(ticket->principal.Identities().size(), 1u);
    const auto& identity = ticket->principal.Identities()[0];
    EXPECT_EQ(identity.AuthenticationType(), "oidc");
    EXPECT_EQ(identity.NameClaimType(), "sub");
    ASSERT_EQ(identity.Claims().size(), 2u);
    EXPECT_EQ(identity.Claims()[1].issuer, "https://issuer.example");
  }
}

TEST(TicketGolden, AnyChangedOrMissingByteIsRefused) {
  const TicketProtector protector(FixedKey(), std::string(kPurpose));
  const auto sealed = crypto::Base64UrlDecode(kGoldenCookie);
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // Flips the lowest and then the highest bit of each byte, so no position in the sealed data
    // may go unchecked.
    for (const std::uint8_t flip : {0x01, 0x80}) {
      auto bad = *sealed;
      bad[i] ^= flip;
      EXPECT_FALSE(protector.Unprotect(crypto::Base64UrlEncode(bad))) << "byte " << i;
    }
    // Keeps the first i bytes, from none at all up to one short of the whole, so lengths too short
    // to hold even the nonce are tried as well.
    const crypto::Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_FALSE(protector.Unprotect(crypto::Base64UrlEncode(cut))) << "cut at " << i;
  }
  // Between refusals the good cookie still opens, and only under its own key
  // and purpose.
  EXPECT_TRUE(protector.Unprotect(kGoldenCookie));
  EXPECT_FALSE(TicketProtector(FixedKey(), "other-purpose").Unprotect(kGoldenCookie));
  auto otherKey = FixedKey();
  // Changes one bit of the last key byte, from 31 to 30, which must be enough to refuse the
  // cookie.
  otherKey[31] ^= 1;
  EXPECT_FALSE(TicketProtector(otherKey, std::string(kPurpose)).Unprotect(kGoldenCookie));
  EXPECT_TRUE(protector.Unprotect(kGoldenCookie));
}

}  // namespace
}  // namespace platform::http
