/*
 * Lets a sign-in go ahead when the authority's configuration can be had, and otherwise counts the
 * refusal and logs it at a limited rate.
 */
#include "web/service/SignInAvailability.h"

namespace web::service {

SignInAvailability::SignInAvailability(
    std::shared_ptr<platform::http::OpenIdConfigurationManager> authority,
    std::string authorityAddress, const platform::host::IClock& clock)
    : authority_(std::move(authority)),
      address_(std::move(authorityAddress)),
      clock_(clock),
      log_(std::string(kSignInCategory)) {}

bool SignInAvailability::CanSignIn() {
  if (!authority_) return true;
  try {
    authority_->Get();
    return true;
  } catch (const platform::http::OpenIdConfigurationError& e) {
    LogRefusal(e.what());
    return false;
  }
}

void SignInAvailability::LogRefusal(const std::string& reason) {
  std::uint64_t refusals = 0;
  {
    std::lock_guard lock(mutex_);
    ++unlogged_;
    const auto now = clock_.Now();
    // The refusal is already counted here: with refusals at 0, 20, 50 and 70 seconds, the first
    // logs 1 and the last logs 3.
    if (lastLog_ && now - *lastLog_ < kSignInRefusalLogInterval) return;
    lastLog_ = now;
    refusals = std::exchange(unlogged_, 0);
  }
  log_.Warning(kSignInRefusedTemplate, address_, reason, static_cast<std::int64_t>(refusals));
}

}  // namespace web::service
