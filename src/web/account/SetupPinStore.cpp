/*
 * Keeps the setup PIN, counts the wrong guesses and manages the token that a right one earns.
 * CheckPin first asks BlockedLocked whether the budget allows a comparison, then compares and
 * counts under the same lock, so parallel guesses cannot slip past the limit. The token lives
 * apart from that budget: issuing replaces it and consuming clears it. pin_ is set only in the
 * constructors, which is why PinMatches reads it without the mutex.
 */
#include "web/account/SetupPinStore.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/Bytes.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Random.h"

namespace web::account {

namespace crypto = platform::crypto;

std::string DrawSetupPin() {
  // Pads with zeros to the full digit count: a draw of 42 becomes 000042.
  return fmt::format("{:0{}}", crypto::RandomUniform(kSetupPinRange), kSetupPinDigits);
}

SetupPinStore::SetupPinStore() : pin_(DrawSetupPin()) {}

SetupPinStore::SetupPinStore(std::string pin) : pin_(std::move(pin)) {}

bool SetupPinStore::PinMatches(const std::optional<std::string>& candidate) const {
  if (!candidate) return false;
  return crypto::ConstantTimeEquals(crypto::AsBytes(*candidate), crypto::AsBytes(pin_));
}

PinCheckResult SetupPinStore::CheckPin(const std::optional<std::string>& candidate,
                                       std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Must be the Locked variant: Blocked takes mutex_ itself, and std::mutex cannot be locked twice
  // by one thread.
  if (auto blocked = BlockedLocked(now)) return *blocked;
  // A right PIN does not reset failures_; the budget is spent for the life of the store.
  if (PinMatches(candidate)) return {PinCheck::Accepted, failures_, {}};
  ++failures_;
  // Only the failure that reaches 100 gets here with justLocked set; later attempts already stop
  // at BlockedLocked.
  if (failures_ >= kSetupPinLockFailures) return {PinCheck::Locked, failures_, {}, true};
  if (failures_ > kSetupPinFreeFailures) {
    // Failure 11 gives 0 doublings and 15 s, failure 12 gives 30 s, failure 13 and later 60 s, the
    // longest pause. The cap of 4 keeps the shift small while failures grow towards 100.
    const int doublings = std::min(failures_ - kSetupPinFreeFailures - 1, 4);
    pausedUntil_ = now + std::min<std::chrono::seconds>(kSetupPinFirstPause * (1 << doublings),
                                                        kSetupPinLongestPause);
  }
  return {PinCheck::Refused, failures_, {}};
}

std::optional<PinCheckResult> SetupPinStore::Blocked(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return BlockedLocked(now);
}

std::optional<PinCheckResult> SetupPinStore::BlockedLocked(
    std::chrono::system_clock::time_point now) {
  if (failures_ >= kSetupPinLockFailures) return PinCheckResult{PinCheck::Locked, failures_, {}};
  // A wall clock set back must not stretch a pause beyond its longest length.
  if (pausedUntil_ - now > kSetupPinLongestPause) pausedUntil_ = now + kSetupPinLongestPause;
  if (now < pausedUntil_) {
    // Rounded up, so 14.2 s left is reported as 15 and a client that waits that long does not
    // return too early.
    auto left = std::chrono::ceil<std::chrono::seconds>(pausedUntil_ - now);
    return PinCheckResult{PinCheck::Paused, failures_, std::max(left, std::chrono::seconds(1))};
  }
  return std::nullopt;
}

bool SetupPinStore::ShouldLogBlockedAttempt(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A last log time that lies ahead, after the clock was set back, does not silence the log.
  if (lastBlockedLog_ && now >= *lastBlockedLog_ &&
      now - *lastBlockedLog_ < std::chrono::minutes(1))
    return false;
  lastBlockedLog_ = now;
  return true;
}

std::string SetupPinStore::IssueToken() {
  auto token = crypto::ToHexUpper(crypto::RandomBytes(kSetupTokenBytes));
  std::lock_guard lock(mutex_);
  token_ = token;
  return token;
}

std::optional<std::string> SetupPinStore::SetupToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

bool SetupPinStore::TokenMatches(std::string_view candidate) const {
  std::lock_guard lock(mutex_);
  if (!token_) return false;
  return crypto::ConstantTimeEquals(crypto::AsBytes(candidate), crypto::AsBytes(*token_));
}

void SetupPinStore::ClearToken() {
  std::lock_guard lock(mutex_);
  token_.reset();
}

bool SetupPinStore::ConsumeToken(std::string_view candidate) {
  std::lock_guard lock(mutex_);
  if (!token_) return false;
  if (!crypto::ConstantTimeEquals(crypto::AsBytes(candidate), crypto::AsBytes(*token_)))
    return false;
  // A wrong candidate has returned before this point, so a bad guess does not cost the holder the
  // token.
  token_.reset();
  return true;
}

}  // namespace web::account
