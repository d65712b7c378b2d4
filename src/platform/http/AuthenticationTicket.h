#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Aes256Gcm.h"
#include "platform/http/ClaimsPrincipal.h"

namespace platform::http {

// Ticket property names (times as RFC 1123 text).
inline constexpr std::string_view kIssuedProperty = ".issued";
inline constexpr std::string_view kExpiresProperty = ".expires";
// A cookie value longer than this is not even decrypted.
inline constexpr std::size_t kMaxProtectedTicketChars = 8192;
inline constexpr std::size_t kMaxTicketClaims = 256;

// What a session cookie carries: the principal and a few properties.
struct AuthenticationTicket {
  std::string scheme;
  ClaimsPrincipal principal;
  std::map<std::string, std::string, std::less<>> properties;

  std::optional<std::chrono::system_clock::time_point> Issued() const;
  std::optional<std::chrono::system_clock::time_point> Expires() const;
  void SetIssued(std::chrono::system_clock::time_point t);
  void SetExpires(std::chrono::system_clock::time_point t);
};

// Seals tickets with AES-256-GCM (the purpose string is bound in as associated
// data) into base64url text, and opens them again. A ticket that was altered,
// cut, sealed under another key or purpose, or is malformed inside does not open.
class TicketProtector {
 public:
  TicketProtector(platform::crypto::AesKey key, std::string purpose);

  std::string Protect(const AuthenticationTicket& ticket) const;
  std::optional<AuthenticationTicket> Unprotect(std::string_view text) const;

 private:
  platform::crypto::AesKey key_;
  std::string purpose_;
};

// The key in `file`: read when it exists (it must hold exactly 32 bytes; its
// mode is tightened to 0600), else drawn from the CSPRNG and written with mode
// 0600 before use. Throws std::runtime_error when the file cannot be used.
platform::crypto::AesKey LoadOrCreateKeyFile(const std::filesystem::path& file);

}  // namespace platform::http
