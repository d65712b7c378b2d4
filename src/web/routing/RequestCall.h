#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/http/Url.h"
#include "platform/io/Guid.h"
#include "platform/json/TokenReader.h"
#include "web/contract/Contract.h"
#include "web/db/UnitOfWork.h"
#include "web/routing/BindingReporter.h"
#include "web/routing/ValueParsing.h"

namespace web::routing {

// What a handler gives back: the response to write, or none (a fault the
// pipeline answers 500, on filtered and unfiltered routes alike).
using HandlerResult = std::optional<platform::http::Response>;

inline constexpr std::string_view kNullResultMessage =
    "The IResult returned by the Delegate must not be null.";
inline constexpr std::string_view kRouteOrQuerySource = "route or query string";

// Decoded request body text (UTF-8) for a JSON body: UTF-8 (also when no
// character set is named), US-ASCII, UTF-16 and UTF-32 in either byte order,
// ISO-8859-1. None for any other character set: the body cannot be read, which
// the route answers 415 rather than as a server fault.
std::optional<std::string> DecodeBodyText(const std::string& body,
                                          std::optional<std::string_view> contentType);

// Whether `name` is one of a route's path parameters (any letter case): its
// value then comes from the path, never from the query.
bool NamesRouteParameter(const std::vector<std::string>& routeParameters, std::string_view name);

// One request on one route: binds the handler's arguments in order and runs
// the route's pipeline around the handler.
class RequestCall {
 public:
  RequestCall(platform::http::Request& request, web::db::IUnitOfWork& unitOfWork,
              const BindingReporter& reporter, const std::vector<std::string>& routeParameters)
      : request_(request),
        unitOfWork_(unitOfWork),
        reporter_(reporter),
        routeParameters_(routeParameters) {}

  platform::http::Request& Request() { return request_; }
  web::db::IUnitOfWork& UnitOfWork() { return unitOfWork_; }
  bool BindingFailed() const { return failed_; }

  // Required route-or-query values: a missing or unparsable one sets the
  // failure flag, is reported, and leaves the type's default.
  platform::io::Guid RequiredGuid(std::string_view name);
  std::string RequiredText(std::string_view name);
  template <class E>
  E RequiredEnum(std::string_view name, std::string_view typeText,
                 std::span<const platform::json::EnumName> members);

  // Optional route-or-query values: absent or empty gives the default; an
  // unparsable text sets the flag without an event.
  std::int32_t OptionalInt32(std::string_view name, std::int32_t fallback);
  std::optional<std::int32_t> OptionalNullableInt32(std::string_view name);
  bool OptionalBoolean(std::string_view name, bool fallback);
  std::optional<std::string> OptionalText(std::string_view name);
  template <class E>
  E OptionalEnum(std::string_view name, E fallback,
                 std::span<const platform::json::EnumName> members);

  // The JSON body as T. False when binding must stop: the status to answer
  // (415 or 400) is then BodyFailure()'s.
  template <class T>
  bool Body(std::string_view name, std::string_view typeText, bool optional, std::optional<T>& out);
  platform::http::Response BodyFailure() const { return platform::http::Response::Status(status_); }

  // The unfiltered pipeline, or with `transaction` the filtered one with the
  // transaction filter around the handler. A template, so that the usual
  // unfiltered call wraps its handler in nothing.
  template <class Handler>
  platform::http::Response Run(bool transaction, Handler&& handler) {
    if (transaction) return RunInTransaction(std::forward<Handler>(handler));
    if (failed_) return platform::http::Response::Status(400);
    return Required(handler());
  }

  // The handler's own answer on a filtered route whose commit then failed; none when the
  // handler itself failed. Once.
  std::optional<platform::http::Response> TakeAnswered() { return std::exchange(answered_, {}); }

 private:
  platform::http::Response RunInTransaction(const std::function<HandlerResult()>& handler);
  // A handler that gave no response is a fault of the route, answered 500.
  static platform::http::Response Required(HandlerResult result);
  std::vector<std::string> Texts(std::string_view name);
  std::optional<std::int64_t> RequiredEnumValue(std::string_view name, std::string_view typeText,
                                                std::span<const platform::json::EnumName> members);
  std::optional<std::int64_t> OptionalEnumValue(std::string_view name,
                                                std::span<const platform::json::EnumName> members);

  platform::http::Request& request_;
  web::db::IUnitOfWork& unitOfWork_;
  const BindingReporter& reporter_;
  const std::vector<std::string>& routeParameters_;
  std::optional<platform::http::QueryString> query_;
  bool failed_ = false;
  int status_ = 200;
  std::optional<platform::http::Response> answered_;
};

template <class E>
E RequestCall::RequiredEnum(std::string_view name, std::string_view typeText,
                            std::span<const platform::json::EnumName> members) {
  const auto value = RequiredEnumValue(name, typeText, members);
  return value ? static_cast<E>(*value) : E{};
}

template <class E>
E RequestCall::OptionalEnum(std::string_view name, E fallback,
                            std::span<const platform::json::EnumName> members) {
  const auto value = OptionalEnumValue(name, members);
  return value ? static_cast<E>(*value) : fallback;
}

template <class T>
bool RequestCall::Body(std::string_view name, std::string_view typeText, bool optional,
                       std::optional<T>& out) {
  out.reset();
  if (request_.hasBody) {
    const auto contentType = request_.ContentType();
    if (!contentType || !platform::http::IsJsonMediaType(*contentType)) {
      reporter_.UnexpectedJsonContentType(contentType);
      status_ = 415;
      return false;
    }
    const auto text = DecodeBodyText(request_.body, contentType);
    if (!text) {
      reporter_.UnexpectedJsonContentType(contentType);
      status_ = 415;
      return false;
    }
    auto read = web::contract::Read<T>(*text, web::contract::Settings::WebApi);
    if (!read.Ok()) {
      reporter_.InvalidJsonRequestBody(typeText, name, read.failure->ToString());
      status_ = 400;
      return false;
    }
    out = std::move(read.value);
  }
  if (!out && !optional) {
    reporter_.ImplicitBodyNotProvided(name);
    status_ = 400;
    return false;
  }
  return true;
}

}  // namespace web::routing
