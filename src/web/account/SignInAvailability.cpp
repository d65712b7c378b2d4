#include "web/account/SignInAvailability.h"

#include <fmt/format.h>

namespace web::account {

namespace {

// What a waiter allows the check beyond its own timeout before it gives up on it.
constexpr std::chrono::seconds kProbeWaitSlack{1};

platform::http::HttpClientOptions ProbeOptions(platform::http::HttpClientOptions client) {
  client.timeout = kAuthorityProbeTimeout;
  // A HEAD answer has no body; whatever comes instead is not read.
  client.maxResponseBytes = 64 * 1024;
  return client;
}

}  // namespace

SignInAvailability::SignInAvailability(
    std::shared_ptr<platform::http::OpenIdConfigurationManager> authority,
    std::string authorityAddress, std::string authorizeEndpoint,
    platform::http::HttpClientOptions client, const platform::host::IClock& clock)
    : authority_(std::move(authority)),
      address_(std::move(authorityAddress)),
      authorizeEndpoint_(std::move(authorizeEndpoint)),
      client_(ProbeOptions(std::move(client))),
      clock_(clock),
      log_(std::string(kSignInCategory)) {}

bool SignInAvailability::CanSignIn() {
  const auto refusal = Refusal();
  if (refusal) LogRefusal(*refusal);
  return !refusal;
}

bool SignInAvailability::WouldSignIn() { return !Refusal(); }

std::optional<std::string> SignInAvailability::Refusal() {
  if (!authority_) return std::nullopt;
  try {
    authority_->Get();
  } catch (const platform::http::OpenIdConfigurationError& e) {
    return std::string(e.what());
  }
  // The configuration is cached for hours; it says nothing of whether the
  // authority still answers now.
  return CheckReachable();
}

std::optional<std::string> SignInAvailability::CheckReachable() {
  std::unique_lock lock(mutex_);
  if (probing_) {
    if (waiters_ >= kMaxAuthorityProbeWaiters) return unreachable_;
    ++waiters_;
    const auto seen = probes_;
    const bool done = probed_.wait_for(lock, kAuthorityProbeTimeout + kProbeWaitSlack,
                                       [&] { return probes_ != seen; });
    --waiters_;
    if (!done) {
      return fmt::format("its authorization endpoint did not answer within {} s",
                         kAuthorityProbeTimeout.count());
    }
    return unreachable_;
  }
  if (probedAt_ && clock_.Now() - *probedAt_ < kAuthorityRecheckInterval) return unreachable_;
  probing_ = true;
  lock.unlock();
  auto failure = Probe();
  lock.lock();
  probing_ = false;
  probedAt_ = clock_.Now();
  unreachable_ = failure;
  ++probes_;
  probed_.notify_all();
  return failure;
}

std::optional<std::string> SignInAvailability::Probe() const {
  platform::http::ClientRequest request;
  request.method = "HEAD";
  request.url = authorizeEndpoint_;
  try {
    // Any answer will do: the endpoint refuses a request without an attempt's
    // query, but it is there to answer the browser.
    client_.Send(request);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // Whatever it was, the check must end, or every later login would wait on it.
    return std::string("the check of its authorization endpoint failed");
  }
}

void SignInAvailability::LogRefusal(const std::string& reason) {
  const auto held = refusalLog_.Take(clock_.Now());
  if (!held) return;
  // The line stands for this refusal and the ones held back since the last.
  log_.Warning(kSignInRefusedTemplate, address_, reason, static_cast<std::int64_t>(*held + 1));
}

}  // namespace web::account
