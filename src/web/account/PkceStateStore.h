#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"

namespace web::account {

// A login attempt lives this long and is used at most once.
inline constexpr std::chrono::minutes kLoginAttemptLifetime{10};
// Pending attempts kept at once, so a flood of logins costs bounded memory.
inline constexpr std::size_t kMaxPendingLogins = 4096;
// Pending attempts of one source (a caller's address). A source past it loses
// its own oldest attempt, so one caller's flood never pushes out anyone else's
// sign-in; when the whole store is full, the source holding most gives way.
inline constexpr std::size_t kMaxPendingLoginsPerSource = 16;
static_assert(kMaxPendingLoginsPerSource < kMaxPendingLogins);
// Pending attempts of one browser (one binding): sign-ins started in a few
// tabs each complete once; a browser past it loses its own oldest attempt.
inline constexpr std::size_t kMaxPendingLoginsPerBrowser = 8;
static_assert(kMaxPendingLoginsPerBrowser <= kMaxPendingLoginsPerSource);
inline constexpr std::size_t kPkceRandomBytes = 32;

// The login attempts between GET "/api/auth/login" and its callback: per state
// value the PKCE code verifier and the browser binding, the value of the
// short-lived cookie that the login set in the browser which started it. A
// browser keeps one binding for all its pending attempts, so that each of
// them (two tabs signing in) can complete once, in any order.
class PkceStateStore {
 public:
  struct PkceEntry {
    std::string CodeVerifier;
    std::chrono::system_clock::time_point CreatedAt;
    std::string BrowserBinding;
    friend bool operator==(const PkceEntry&, const PkceEntry&) = default;
  };

  struct LoginAttempt {
    std::string State;
    std::string CodeVerifier;
    std::string CodeChallenge;
    std::string BrowserBinding;
  };

  explicit PkceStateStore(const platform::host::IClock& clock = platform::host::SystemClock());

  // Sweeps expired attempts, then stores a new one for `source` (the caller's
  // address, see GetSourceKey), making room as described above. `browser` is
  // the binding the browser presented: one that still has pending attempts
  // is kept for the new one, anything else (none, expired, made up) gets a
  // fresh random binding, so every binding in use was drawn here.
  LoginAttempt Generate(std::string_view source = {}, std::string_view browser = {});
  // Removes the state's attempt and returns it when it is still alive and
  // bound to `browser`; none for an unknown, used or expired state. An
  // attempt of another binding is left alone: a callback consumes only its
  // own browser's attempt.
  std::optional<PkceEntry> Retrieve(std::string_view state, std::string_view browser);
  // Whether attempts bound to `browser` are still pending (so its cookie is still needed).
  bool HasPending(std::string_view browser) const;

  std::size_t Count() const;

  // Base64url without padding of SHA-256 over the verifier's characters.
  static std::string ComputeCodeChallenge(std::string_view codeVerifier);

 private:
  struct Pending {
    PkceEntry entry;
    std::string source;
  };
  void CleanupExpired(std::chrono::system_clock::time_point now);
  void Erase(std::map<std::string, Pending, std::less<>>::iterator it);
  // The source that gives way when the store is full: most attempts, then the oldest one.
  std::string Crowded() const;
  static std::string GenerateRandomString();
  // The index key of a binding: its digest, so that looking a presented
  // binding up tells nothing about the bindings held.
  static std::string BrowserKey(std::string_view binding);
  static void Unindex(std::map<std::string, std::deque<std::string>, std::less<>>& index,
                      std::string_view key, std::string_view state);

  const platform::host::IClock& clock_;
  mutable std::mutex mutex_;  // guards entries_, bySource_ and byBrowser_
  std::map<std::string, Pending, std::less<>> entries_;
  // Each source's and each browser's states, oldest first.
  std::map<std::string, std::deque<std::string>, std::less<>> bySource_;
  std::map<std::string, std::deque<std::string>, std::less<>> byBrowser_;
};

}  // namespace web::account
