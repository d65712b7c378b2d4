/*
 * Turns each kind of binding failure into either a Debug log event or, when the reporter was built
 * to throw, a BadRequestError carrying the status to answer. In logging mode control returns to
 * the caller, which must record the failure itself, as RequestCall does with its flag and status;
 * in throwing mode nothing after the report runs.
 */
#include "web/routing/BindingReporter.h"

#include <fmt/format.h>

namespace web::routing {

// Has no throwing branch: a failed read is logged in both modes, and the caller decides what
// follows.
void BindingReporter::RequestBodyIOException(const std::exception& error) const {
  log_.Log(platform::logging::Level::Debug, error,
           "Reading the request body failed with an IOException.");
}

void BindingReporter::InvalidJsonRequestBody(std::string_view typeText, std::string_view name,
                                             std::string_view jsonError) const {
  if (throw_) {
    throw BadRequestError(
        400, fmt::format("Failed to read parameter \"{} {}\" from the request body as JSON.",
                         typeText, name));
  }
  // The logger takes an exception object, so the reader's error text is wrapped in one. The
  // throwing branch above leaves that text out of its message.
  const std::runtime_error error{std::string(jsonError)};
  log_.Log(platform::logging::Level::Debug, error,
           "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as "
           "JSON.",
           typeText, name);
}

void BindingReporter::ParameterBindingFailed(std::string_view typeText, std::string_view name,
                                             std::string_view sourceValue) const {
  if (throw_) {
    throw BadRequestError(400, fmt::format("Failed to bind parameter \"{} {}\" from \"{}\".",
                                           typeText, name, sourceValue));
  }
  // The named placeholders are filled by position, so the arguments must keep the order of the
  // template.
  log_.Debug("Failed to bind parameter \"{ParameterType} {ParameterName}\" from \"{SourceValue}\".",
             typeText, name, sourceValue);
}

void BindingReporter::RequiredParameterNotProvided(std::string_view typeText, std::string_view name,
                                                   std::string_view source) const {
  if (throw_) {
    throw BadRequestError(400, fmt::format("Required parameter \"{} {}\" was not provided from {}.",
                                           typeText, name, source));
  }
  log_.Debug(
      "Required parameter \"{ParameterType} {ParameterName}\" was not provided from {Source}.",
      typeText, name, source);
}

// RequestCall::Body reports this both for a request without a body and for JSON that read
// successfully but gave no value.
void BindingReporter::ImplicitBodyNotProvided(std::string_view name) const {
  if (throw_) {
    throw BadRequestError(
        400, fmt::format("Implicit body inferred for parameter \"{}\" but no body was provided. "
                         "Did you mean to use a Service instead?",
                         name));
  }
  log_.Debug(
      "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. Did you "
      "mean to use a Service instead?",
      name);
}

// The one event raised with 415 instead of 400. A missing content type shows as empty quotes in
// the exception but as "(none)" in the log.
void BindingReporter::UnexpectedJsonContentType(std::optional<std::string_view> contentType) const {
  if (throw_) {
    throw BadRequestError(415, fmt::format("Expected a supported JSON media type but got \"{}\".",
                                           contentType.value_or("")));
  }
  log_.Debug("Expected a supported JSON media type but got \"{ContentType}\".",
             std::string(contentType.value_or("(none)")));
}

}  // namespace web::routing
