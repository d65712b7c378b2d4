#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/contract/UserRecords.h"

namespace web::account {

inline constexpr std::size_t kMaxIdTokenChars = 16 * 1024;
inline constexpr std::chrono::seconds kIdTokenClockSkew{300};

// What an ID token must state about itself to sign anybody in.
struct IdTokenExpectations {
  std::string issuer;    // the authority's address; a trailing "/" is ignored on both sides
  std::string audience;  // our client id: "aud" itself or one of its values
  std::chrono::system_clock::time_point now;
};

// The claims of an ID token of three dot-separated parts whose payload is
// base64url JSON naming the expected issuer and audience and an expiry not yet
// past (with the skew). The signature is not examined: the token is taken
// only from the authority's token answer over TLS. None for anything else.
std::optional<web::contract::IdTokenClaims> ReadIdToken(std::string_view idToken,
                                                        const IdTokenExpectations& expected);

}  // namespace web::account
