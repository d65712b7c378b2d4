/*
 * Draws the setup PIN, checks candidates against it, and issues, checks and clears the token. The
 * PIN is set at construction and read without a lock, while every access to the token holds the
 * mutex.
 */
#include "web/service/SetupPinStore.h"

#include <fmt/format.h>

#include "platform/crypto/Bytes.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Random.h"

namespace web::service {

namespace crypto = platform::crypto;

std::string DrawSetupPin() {
  // Pads with zeros to the full digit count, so a draw of 42 becomes "000042".
  return fmt::format("{:0{}}", crypto::RandomUniform(kSetupPinRange), kSetupPinDigits);
}

SetupPinStore::SetupPinStore() : pin_(DrawSetupPin()) {}

SetupPinStore::SetupPinStore(std::string pin) : pin_(std::move(pin)) {}

bool SetupPinStore::PinMatches(const std::optional<std::string>& candidate) const {
  if (!candidate) return false;
  return crypto::ConstantTimeEquals(crypto::AsBytes(*candidate), crypto::AsBytes(pin_));
}

std::string SetupPinStore::IssueToken() {
  // Drawn before locking, so the mutex is held only for the assignment and the copy.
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
  // A wrong candidate leaves the token in place for the right one.
  if (!crypto::ConstantTimeEquals(crypto::AsBytes(candidate), crypto::AsBytes(*token_)))
    return false;
  token_.reset();
  return true;
}

}  // namespace web::service
