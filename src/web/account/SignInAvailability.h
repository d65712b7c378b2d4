#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/http/HttpClient.h"
#include "platform/http/IntervalGate.h"
#include "platform/http/OpenIdConfiguration.h"
#include "platform/logging/Logger.h"

namespace web::account {

inline constexpr std::string_view kSignInCategory = "Quorvin.Relay.Web.Auth.AuthEndpoints";
// Sign-ins refused for an authority the server cannot reach are logged at most
// this often; any browser can ask for them as often as it likes.
inline constexpr std::chrono::minutes kSignInRefusalLogInterval{1};
inline constexpr std::string_view kSignInRefusedTemplate =
    "Sign-ins refused: the sign-on authority {Authority} cannot be reached ({Reason}); "
    "{Refusals} since the last such line";

// How long the check of the authorization endpoint may take. A TLS handshake
// and one answer over a slow far link fit well within it; an authority that
// needs longer would keep the browser waiting as long.
inline constexpr std::chrono::seconds kAuthorityProbeTimeout{2};
// A check's outcome answers the logins of this long after it, so that a burst
// of logins (anyone may ask for them) costs the authority one request per
// interval; an authority that stopped is noticed within it.
inline constexpr std::chrono::seconds kAuthorityRecheckInterval{1};
// Logins that wait for a check under way, beside the one that runs it; the
// others take the previous outcome at once. A silent authority thus holds at
// most this many plus one of the threads of the lane that calls other hosts
// (never a waiting-handler thread), each for at most kAuthorityProbeTimeout.
inline constexpr int kMaxAuthorityProbeWaiters = 3;

// Whether a sign-in can be sent to the single-sign-on authority now: the
// server holds the authority's discovery document and keys, and the
// authorization endpoint the browser would be sent to answers. Without them
// the authority is down, not reached yet or not configured, and a browser
// sent there would only end on an error page of its own.
class SignInAvailability {
 public:
  // `authority` may be null (no check: every sign-in goes ahead).
  // `authorizeEndpoint` is the address the browser is sent to; `client` the
  // options of the check's requests (its timeout is kAuthorityProbeTimeout).
  SignInAvailability(std::shared_ptr<platform::http::OpenIdConfigurationManager> authority,
                     std::string authorityAddress, std::string authorizeEndpoint,
                     platform::http::HttpClientOptions client, const platform::host::IClock& clock);

  // True when the authority's configuration is at hand (asking for a new
  // fetch when none is) and its authorization endpoint answered a request
  // (any HTTP status) within kAuthorityProbeTimeout. A refusal is logged as a
  // Warning at most once per kSignInRefusalLogInterval, with the number of
  // refusals the line stands for.
  bool CanSignIn();
  // The same check for a page that asks whether a sign-in would go ahead (it
  // asks every few seconds while it would not): nothing was refused, so
  // nothing is counted or logged.
  bool WouldSignIn();

 private:
  // Why a sign-in cannot go ahead now, or none when it can.
  std::optional<std::string> Refusal();
  // Why the authorization endpoint cannot be reached, or none when it answers.
  std::optional<std::string> CheckReachable();
  std::optional<std::string> Probe() const;
  void LogRefusal(const std::string& reason);

  std::shared_ptr<platform::http::OpenIdConfigurationManager> authority_;
  std::string address_;
  std::string authorizeEndpoint_;
  platform::http::HttpClient client_;
  const platform::host::IClock& clock_;
  platform::logging::Logger log_;
  platform::http::IntervalGate refusalLog_{kSignInRefusalLogInterval};
  std::mutex mutex_;  // guards the members below
  std::condition_variable probed_;
  bool probing_ = false;
  int waiters_ = 0;
  std::uint64_t probes_ = 0;  // finished checks, so that a waiter sees its own
  std::optional<platform::host::IClock::Monotonic> probedAt_;
  std::optional<std::string> unreachable_;  // the last check's failure
};

}  // namespace web::account
