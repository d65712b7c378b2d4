#pragma once

#include <optional>
#include <string>

#include "platform/http/Authentication.h"

namespace web::host {

// The automation key from "SERVER_API_KEY", read once when constructed, unchanged.
class ApiKeyProvider {
 public:
  ApiKeyProvider();
  explicit ApiKeyProvider(std::optional<std::string> key) : apiKey_(std::move(key)) {}
  const std::optional<std::string>& ApiKey() const { return apiKey_; }

 private:
  std::optional<std::string> apiKey_;
};

// "Authorization: ApiKey <key>": no result without a configured key or a
// header in that exact form; the key compared in fixed time.
class ApiKeyAuthenticationHandler final : public platform::http::IAuthenticationHandler {
 public:
  explicit ApiKeyAuthenticationHandler(std::shared_ptr<const ApiKeyProvider> provider);
  platform::http::AuthenticateResult Authenticate(platform::http::Request& request) override;

 private:
  std::shared_ptr<const ApiKeyProvider> provider_;
};

}  // namespace web::host
