#include "web/service/PkceStateStore.h"

#include <algorithm>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "platform/crypto/Hash.h"
#include "platform/crypto/Random.h"

namespace web::service {

namespace crypto = platform::crypto;

PkceStateStore::PkceStateStore(Clock clock) : clock_(std::move(clock)) {}

std::string PkceStateStore::GenerateRandomString() {
  return crypto::Base64UrlEncode(crypto::RandomBytes(kPkceRandomBytes));
}

std::string PkceStateStore::ComputeCodeChallenge(std::string_view codeVerifier) {
  const auto digest = crypto::Sha256(crypto::AsBytes(codeVerifier));
  return crypto::Base64UrlEncode(digest);
}

void PkceStateStore::CleanupExpired(std::chrono::system_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    return now - item.second.CreatedAt > kLoginAttemptLifetime;
  });
}

PkceStateStore::LoginAttempt PkceStateStore::Generate() {
  LoginAttempt attempt;
  attempt.State = GenerateRandomString();
  attempt.CodeVerifier = GenerateRandomString();
  attempt.CodeChallenge = ComputeCodeChallenge(attempt.CodeVerifier);
  attempt.BrowserBinding = GenerateRandomString();
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  CleanupExpired(now);
  while (entries_.size() >= kMaxPendingLogins) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.CreatedAt < b.second.CreatedAt; });
    entries_.erase(oldest);
  }
  entries_.emplace(attempt.State, PkceEntry{attempt.CodeVerifier, now, attempt.BrowserBinding});
  return attempt;
}

std::optional<PkceStateStore::PkceEntry> PkceStateStore::Retrieve(std::string_view state) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  auto entry = std::move(it->second);
  entries_.erase(it);
  if (now - entry.CreatedAt > kLoginAttemptLifetime) return std::nullopt;
  return entry;
}

std::size_t PkceStateStore::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace web::service
