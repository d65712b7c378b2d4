#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Headers.h"

namespace platform::http {

class Endpoint;
class Response;

// One request as the handlers and middleware see it: what the client sent,
// plus the per-request context the pipeline fills in (route, user, items).
class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the raw text after '?', without it
  Headers headers;
  // Filled before the handler runs for a route that buffers its body.
  std::string body;
  bool hasBody = false;  // a positive Content-Length or a chunked body
  // The body of a route that takes one is still to be read from the
  // connection: a streamed route's handler takes it by answering
  // Response::AwaitBody (a buffered route's handler runs once it is here).
  bool bodyPending = false;
  bool secure = false;        // came over TLS
  std::string remoteAddress;  // empty when unknown

  // Filled by the router, once per request: a request the server planned
  // reaches its handler with the planner's match.
  const Endpoint* endpoint = nullptr;
  std::vector<std::pair<std::string, std::string>> routeValues;  // decoded
  bool routed = false;
  // Filled by authentication.
  ClaimsPrincipal user;
  // Fires when the client has gone away.
  std::stop_token aborted;
  // Per-request state shared between middleware and handlers, by key.
  std::map<std::string, std::any, std::less<>> items;

  std::optional<std::string_view> Header(std::string_view name) const { return headers.Get(name); }
  std::optional<std::string_view> ContentType() const { return headers.Get("Content-Type"); }
  // The route value of that name (ignoring case), if the route captured one.
  std::optional<std::string_view> RouteValue(std::string_view name) const;
  // The request's cookie of that name (exact), if sent.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Work to run on the response just before it is written (e.g. a renewed cookie).
  void OnResponse(std::function<void(Response&)> callback) {
    onResponse_.push_back(std::move(callback));
  }
  void ApplyResponseCallbacks(Response& response);

 private:
  std::vector<std::function<void(Response&)>> onResponse_;
};

}  // namespace platform::http
