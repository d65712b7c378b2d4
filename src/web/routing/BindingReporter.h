#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/logging/Logger.h"

namespace web::routing {

// Inside the web framework's category tree, so its Debug events follow that
// tree's level override and stay silent by default.
inline constexpr std::string_view kBinderCategory = "platform.http.Routing.RequestBinder";

// A binding failure raised instead of logged (the throwing option); the
// pipeline answers it with its status and no body.
class BadRequestError : public std::runtime_error {
 public:
  BadRequestError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// Logs or raises the binder's six failure events, one reporter per route.
class BindingReporter {
 public:
  explicit BindingReporter(bool throwOnFailure = false)
      : log_(std::string(kBinderCategory)), throw_(throwOnFailure) {}

  void RequestBodyIOException(const std::exception& error) const;
  void InvalidJsonRequestBody(std::string_view typeText, std::string_view name,
                              std::string_view jsonError) const;
  void ParameterBindingFailed(std::string_view typeText, std::string_view name,
                              std::string_view sourceValue) const;
  void RequiredParameterNotProvided(std::string_view typeText, std::string_view name,
                                    std::string_view source) const;
  void ImplicitBodyNotProvided(std::string_view name) const;
  void UnexpectedJsonContentType(std::optional<std::string_view> contentType) const;

  bool Throws() const { return throw_; }

 private:
  platform::logging::Logger log_;
  bool throw_;
};

}  // namespace web::routing
