/*
 * Keeps pending login attempts in memory and gives each out at most once, to the browser that
 * started it. entries_ is keyed by state; bySource_ and byBrowser_ list the same states, oldest
 * first. One mutex guards all three, and Generate and Erase keep them in step. Generate drops
 * expired attempts, evicts down to the limits and then inserts, while Retrieve removes what it
 * matches. Erase, CleanupExpired and Crowded take no lock themselves, so the caller must hold it.
 */
#include "web/account/PkceStateStore.h"

#include <algorithm>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Hash.h"
#include "platform/crypto/Random.h"

namespace web::account {

namespace crypto = platform::crypto;

PkceStateStore::PkceStateStore(const platform::host::IClock& clock) : clock_(clock) {}

std::string PkceStateStore::GenerateRandomString() {
  return crypto::Base64UrlEncode(crypto::RandomBytes(kPkceRandomBytes));
}

std::string PkceStateStore::ComputeCodeChallenge(std::string_view codeVerifier) {
  const auto digest = crypto::Sha256(crypto::AsBytes(codeVerifier));
  return crypto::Base64UrlEncode(digest);
}

// The key is the raw 32-byte digest, not text, so index lookups compare hashes and not the binding
// itself.
std::string PkceStateStore::BrowserKey(std::string_view binding) {
  const auto digest = crypto::Sha256(crypto::AsBytes(binding));
  return std::string(digest.begin(), digest.end());
}

// A list that becomes empty is removed with its key. Crowded and evictOldestOf rely on this when
// they call front() without a check.
void PkceStateStore::Unindex(std::map<std::string, std::deque<std::string>, std::less<>>& index,
                             std::string_view key, std::string_view state) {
  const auto found = index.find(key);
  if (found == index.end()) return;
  auto& states = found->second;
  states.erase(std::remove(states.begin(), states.end(), state), states.end());
  if (states.empty()) index.erase(found);
}

// The entry goes last, because both Unindex calls still read its source, binding and state.
void PkceStateStore::Erase(std::map<std::string, Pending, std::less<>>::iterator it) {
  Unindex(bySource_, it->second.source, it->first);
  Unindex(byBrowser_, BrowserKey(it->second.entry.BrowserBinding), it->first);
  entries_.erase(it);
}

void PkceStateStore::CleanupExpired(std::chrono::system_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before Erase, which invalidates the iterator of the erased element.
    const auto next = std::next(it);
    if (now - it->second.entry.CreatedAt > kLoginAttemptLifetime) Erase(it);
    it = next;
  }
}

// Picks the source with the most pending attempts; among equals, the one whose first attempt is
// oldest. With counts 3, 5 and 5 it is one of the fives. The result is a copy, since an eviction
// may remove the key it came from.
std::string PkceStateStore::Crowded() const {
  const std::string* chosen = nullptr;
  std::size_t most = 0;
  std::chrono::system_clock::time_point oldest{};
  for (const auto& [source, states] : bySource_) {
    const auto created = entries_.find(states.front())->second.entry.CreatedAt;
    if (chosen == nullptr || states.size() > most || (states.size() == most && created < oldest)) {
      chosen = &source;
      most = states.size();
      oldest = created;
    }
  }
  return chosen != nullptr ? *chosen : std::string();
}

PkceStateStore::LoginAttempt PkceStateStore::Generate(std::string_view source,
                                                      std::string_view browser) {
  LoginAttempt attempt;
  attempt.State = GenerateRandomString();
  attempt.CodeVerifier = GenerateRandomString();
  attempt.CodeChallenge = ComputeCodeChallenge(attempt.CodeVerifier);
  // Random values and hashes are made before the lock is taken, to keep it short.
  const auto presentedKey = BrowserKey(browser);
  auto fresh = GenerateRandomString();
  auto freshKey = BrowserKey(fresh);
  const auto now = clock_.UtcNow();
  std::lock_guard lock(mutex_);
  CleanupExpired(now);
  // A presented binding is reused only while it has pending attempts; otherwise the fresh one
  // replaces it, so a browser cannot bring in a value of its own. Cleanup ran first, so expired
  // attempts do not count.
  const bool known = !browser.empty() && byBrowser_.contains(presentedKey);
  attempt.BrowserBinding = known ? std::string(browser) : std::move(fresh);
  const auto browserKey = known ? presentedKey : std::move(freshKey);
  const auto evictOldestOf = [&](auto& index, std::string_view from) {
    const auto found = index.find(from);
    if (found == index.end()) return false;
    Erase(entries_.find(found->second.front()));
    return true;
  };
  // The browser's and the source's own limits come before the total, so whoever is over a limit
  // loses its own oldest attempt first.
  if (const auto own = byBrowser_.find(browserKey);
      own != byBrowser_.end() && own->second.size() >= kMaxPendingLoginsPerBrowser) {
    evictOldestOf(byBrowser_, browserKey);
  }
  if (const auto own = bySource_.find(source);
      own != bySource_.end() && own->second.size() >= kMaxPendingLoginsPerSource) {
    evictOldestOf(bySource_, source);
  }
  // The condition does all the work: it evicts from the most crowded source until there is room,
  // and ends if no source is left.
  while (entries_.size() >= kMaxPendingLogins && evictOldestOf(bySource_, Crowded())) {
  }
  entries_.emplace(
      attempt.State,
      Pending{PkceEntry{attempt.CodeVerifier, now, attempt.BrowserBinding}, std::string(source)});
  bySource_[std::string(source)].push_back(attempt.State);
  byBrowser_[browserKey].push_back(attempt.State);
  return attempt;
}

std::optional<PkceStateStore::PkceEntry> PkceStateStore::Retrieve(std::string_view state,
                                                                  std::string_view browser) {
  const auto now = clock_.UtcNow();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  // A mismatch returns without erasing, so a callback from another browser cannot use up the
  // attempt.
  if (!crypto::ConstantTimeEquals(crypto::AsBytes(browser),
                                  crypto::AsBytes(it->second.entry.BrowserBinding))) {
    return std::nullopt;
  }
  // Copied before Erase destroys the entry. Erasing comes before the age check, so an expired
  // attempt is removed as well; one exactly as old as the lifetime still passes.
  auto entry = it->second.entry;
  Erase(it);
  if (now - entry.CreatedAt > kLoginAttemptLifetime) return std::nullopt;
  return entry;
}

// Looks at the index only, not at ages, so an expired attempt counts until a later Generate or
// Retrieve removes it.
bool PkceStateStore::HasPending(std::string_view browser) const {
  if (browser.empty()) return false;
  const auto key = BrowserKey(browser);
  std::lock_guard lock(mutex_);
  return byBrowser_.contains(key);
}

std::size_t PkceStateStore::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace web::account
