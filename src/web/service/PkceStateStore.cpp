/*
 * Keeps pending login attempts in memory between the start of a PKCE login and its callback.
 * Generate makes the random values and stores the attempt under its state; Retrieve hands it out
 * once and removes it. Attempts are held by state and also listed per source in order of arrival,
 * and a mutex guards both indexes. When a limit is reached, older attempts give way to the new
 * one.
 */
#include "web/service/PkceStateStore.h"

#include <algorithm>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "platform/crypto/Hash.h"
#include "platform/crypto/Random.h"

namespace web::service {

namespace crypto = platform::crypto;

PkceStateStore::PkceStateStore(const platform::host::IClock& clock) : clock_(clock) {}

std::string PkceStateStore::GenerateRandomString() {
  return crypto::Base64UrlEncode(crypto::RandomBytes(kPkceRandomBytes));
}

// The hash is taken over the encoded verifier text, as PKCE's S256 method demands, and not over
// the random bytes behind it.
std::string PkceStateStore::ComputeCodeChallenge(std::string_view codeVerifier) {
  const auto digest = crypto::Sha256(crypto::AsBytes(codeVerifier));
  return crypto::Base64UrlEncode(digest);
}

// Callers hold the mutex. An emptied source is dropped, because Crowded and the eviction call
// front() on the lists. The entry goes last, since its key and source are read until then.
void PkceStateStore::Erase(std::map<std::string, Pending, std::less<>>::iterator it) {
  const auto source = bySource_.find(it->second.source);
  if (source != bySource_.end()) {
    auto& states = source->second;
    states.erase(std::remove(states.begin(), states.end(), it->first), states.end());
    if (states.empty()) bySource_.erase(source);
  }
  entries_.erase(it);
}

void PkceStateStore::CleanupExpired(std::chrono::system_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing from a map invalidates the erased iterator alone, so the successor is taken first.
    const auto next = std::next(it);
    if (now - it->second.entry.CreatedAt > kLoginAttemptLifetime) Erase(it);
    it = next;
  }
}

std::string PkceStateStore::Crowded() const {
  const std::string* chosen = nullptr;
  std::size_t most = 0;
  std::chrono::system_clock::time_point oldest{};
  for (const auto& [source, states] : bySource_) {
    const auto created = entries_.find(states.front())->second.entry.CreatedAt;
    // The longest list wins, and a tie goes to the one whose first attempt is older: with 3
    // against 3, the earlier start is chosen.
    if (chosen == nullptr || states.size() > most || (states.size() == most && created < oldest)) {
      chosen = &source;
      most = states.size();
      oldest = created;
    }
  }
  return chosen != nullptr ? *chosen : std::string();
}

PkceStateStore::LoginAttempt PkceStateStore::Generate(std::string_view source) {
  LoginAttempt attempt;
  attempt.State = GenerateRandomString();
  attempt.CodeVerifier = GenerateRandomString();
  attempt.CodeChallenge = ComputeCodeChallenge(attempt.CodeVerifier);
  attempt.BrowserBinding = GenerateRandomString();
  const auto now = clock_.UtcNow();
  std::lock_guard lock(mutex_);
  CleanupExpired(now);
  const auto evictOldestOf = [&](std::string_view from) {
    const auto found = bySource_.find(from);
    if (found == bySource_.end()) return false;
    Erase(entries_.find(found->second.front()));
    return true;
  };
  if (const auto own = bySource_.find(source);
      own != bySource_.end() && own->second.size() >= kMaxPendingLoginsPerSource) {
    evictOldestOf(source);
  }
  // Crowded returns a copy, so the name stays valid when the eviction erases its key.
  while (entries_.size() >= kMaxPendingLogins && evictOldestOf(Crowded())) {
  }
  entries_.emplace(
      attempt.State,
      Pending{PkceEntry{attempt.CodeVerifier, now, attempt.BrowserBinding}, std::string(source)});
  // Looked up again because the evictions above may have removed this source's list.
  auto own = bySource_.find(source);
  if (own == bySource_.end())
    own = bySource_.emplace(std::string(source), std::deque<std::string>{}).first;
  own->second.push_back(attempt.State);
  return attempt;
}

std::optional<PkceStateStore::PkceEntry> PkceStateStore::Retrieve(std::string_view state) {
  const auto now = clock_.UtcNow();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  auto entry = std::move(it->second.entry);
  Erase(it);
  // An expired attempt has already been erased, so it is used up as well.
  if (now - entry.CreatedAt > kLoginAttemptLifetime) return std::nullopt;
  return entry;
}

std::size_t PkceStateStore::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace web::service
