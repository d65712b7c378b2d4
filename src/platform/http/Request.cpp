/*
 * Looks up route values and cookies, the first match winning, and runs the callbacks registered
 * for the response.
 */
#include "platform/http/Request.h"

#include "platform/http/Cookies.h"
#include "platform/http/Response.h"

namespace platform::http {

std::optional<std::string_view> Request::RouteValue(std::string_view name) const {
  for (const auto& [key, value] : routeValues) {
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto header : headers.GetAll("Cookie")) {
    for (auto& [key, value] : ParseCookieHeader(header)) {
      if (key == name) return std::move(value);
    }
  }
  return std::nullopt;
}

void Request::ApplyResponseCallbacks(Response& response) {
  // Taken out before running, so a callback that registers another does not disturb this loop, and
  // a second call does not repeat these.
  auto callbacks = std::move(onResponse_);
  onResponse_.clear();
  for (auto& callback : callbacks) callback(response);
}

}  // namespace platform::http
