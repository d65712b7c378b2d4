#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/Endpoint.h"

namespace platform::http {

class Router;

// A path prefix whose conventions apply to every route mapped on it (and on
// its nested groups), before each route's own conventions.
class RouteGroup {
 public:
  EndpointBuilder Map(std::string method, std::string_view pattern, Handler handler);
  EndpointBuilder MapGet(std::string_view pattern, Handler h) {
    return Map("GET", pattern, std::move(h));
  }
  EndpointBuilder MapPost(std::string_view pattern, Handler h) {
    return Map("POST", pattern, std::move(h));
  }
  EndpointBuilder MapPut(std::string_view pattern, Handler h) {
    return Map("PUT", pattern, std::move(h));
  }
  EndpointBuilder MapDelete(std::string_view pattern, Handler h) {
    return Map("DELETE", pattern, std::move(h));
  }
  RouteGroup& MapGroup(std::string_view prefix);

  RouteGroup& Add(Convention convention);
  RouteGroup& RequireAuthorization(std::string policy = {});
  RouteGroup& AllowAnonymous();
  RouteGroup& WithTags(std::vector<std::string> tags);

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, RouteGroup* parent, std::string prefix)
      : router_(router), parent_(parent), prefix_(std::move(prefix)) {}

  Router* router_;
  RouteGroup* parent_;
  std::string prefix_;
  std::vector<Convention> conventions_;
};

struct RouteMatch {
  enum class Outcome { Matched, NotFound, MethodNotAllowed, UnsupportedMediaType };
  Outcome outcome = Outcome::NotFound;
  const Endpoint* endpoint = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> allow;  // for MethodNotAllowed, in registration order
};

// The route table. Routes are mapped while the host starts; Build() applies
// the conventions and freezes the table, after which Match is safe to call
// from every request thread without locking.
class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteGroup& Root() { return *root_; }
  EndpointBuilder Map(std::string method, std::string_view pattern, Handler handler) {
    return root_->Map(std::move(method), pattern, std::move(handler));
  }
  RouteGroup& MapGroup(std::string_view prefix) { return root_->MapGroup(prefix); }
  // A catch-all route of every method that only wins when nothing else matches.
  EndpointBuilder MapFallback(std::string_view pattern, Handler handler);

  void Build();
  bool Built() const { return built_; }
  const std::vector<const Endpoint*>& Endpoints() const { return ordered_; }

  // `contentType` is the request's Content-Type header when it sent one.
  RouteMatch Match(std::string_view method, std::string_view rawPath,
                   std::optional<std::string_view> contentType) const;

 private:
  friend class RouteGroup;
  struct Entry {
    Endpoint endpoint;
    RouteGroup* group = nullptr;
    std::vector<Convention> own;
  };
  EndpointBuilder Add(RouteGroup* group, std::vector<std::string> methods, std::string_view pattern,
                      Handler handler, bool fallback);

  std::unique_ptr<RouteGroup> root_;
  std::deque<std::unique_ptr<RouteGroup>> groups_;
  std::deque<Entry> entries_;
  std::vector<const Endpoint*> ordered_;
  bool built_ = false;
};

}  // namespace platform::http
