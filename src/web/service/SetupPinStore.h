#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web::service {

inline constexpr int kSetupPinDigits = 6;
inline constexpr std::uint64_t kSetupPinRange = 1'000'000;
inline constexpr std::size_t kSetupTokenBytes = 32;

// The first-run setup secret of one web host: a PIN drawn once at creation and
// the token that a correct PIN hands out. Both are compared in constant time.
class SetupPinStore {
 public:
  SetupPinStore();
  // For tests that need a known PIN.
  explicit SetupPinStore(std::string pin);

  const std::string& Pin() const { return pin_; }
  // Exact, ordinal match; none never matches.
  bool PinMatches(const std::optional<std::string>& candidate) const;

  // A new token (64 upper-case hex digits) that replaces the previous one.
  std::string IssueToken();
  std::optional<std::string> SetupToken() const;
  // Exact match with the current token; false when none is held.
  bool TokenMatches(std::string_view candidate) const;
  void ClearToken();
  // Matches and clears in one step, so two sign-ins presenting the same
  // cookie cannot both create a first superuser.
  bool ConsumeToken(std::string_view candidate);

 private:
  std::string pin_;
  mutable std::mutex mutex_;  // guards token_
  std::optional<std::string> token_;
};

// Six decimal digits with leading zeros, drawn uniformly from a CSPRNG.
std::string DrawSetupPin();

}  // namespace web::service
