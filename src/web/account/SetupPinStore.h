#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web::account {

inline constexpr int kSetupPinDigits = 6;
inline constexpr std::uint64_t kSetupPinRange = 1'000'000;
inline constexpr std::size_t kSetupTokenBytes = 32;

// The PIN's failure budget for the whole process, on top of the per-address
// rate limit (which many addresses get around): the first failures cost
// nothing, each one after them closes the PIN check for a doubling pause, and
// once this many have failed setup stays locked until the server restarts
// (which draws a new PIN). A million PINs against 100 guesses.
inline constexpr int kSetupPinFreeFailures = 10;
inline constexpr int kSetupPinLockFailures = 100;
inline constexpr std::chrono::seconds kSetupPinFirstPause{15};
inline constexpr std::chrono::seconds kSetupPinLongestPause{60};
static_assert(kSetupPinFirstPause <= kSetupPinLongestPause);
static_assert(kSetupPinFreeFailures < kSetupPinLockFailures);

enum class PinCheck { Accepted, Refused, Paused, Locked };

struct PinCheckResult {
  PinCheck outcome = PinCheck::Refused;
  int failures = 0;                    // failed attempts so far, this one included
  std::chrono::seconds retryAfter{0};  // while paused
  bool justLocked = false;             // this attempt's failure locked setup
};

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
  // One attempt against the failure budget: while paused or locked the PIN is
  // not even compared, so the right one fails too.
  PinCheckResult CheckPin(const std::optional<std::string>& candidate,
                          std::chrono::system_clock::time_point now);
  // Paused or Locked when an attempt now would not be compared at all; no
  // attempt is counted.
  std::optional<PinCheckResult> Blocked(std::chrono::system_clock::time_point now);
  // True at most once per minute: whether a refusal during a pause or the
  // lock is worth a log line (the wrong PINs themselves are each logged).
  bool ShouldLogBlockedAttempt(std::chrono::system_clock::time_point now);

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
  std::optional<PinCheckResult> BlockedLocked(std::chrono::system_clock::time_point now);

  mutable std::mutex mutex_;  // guards token_ and the failure budget below
  std::optional<std::string> token_;
  int failures_ = 0;
  std::chrono::system_clock::time_point pausedUntil_{};
  std::optional<std::chrono::system_clock::time_point> lastBlockedLog_;
};

// Six decimal digits with leading zeros, drawn uniformly from a CSPRNG.
std::string DrawSetupPin();

}  // namespace web::account
