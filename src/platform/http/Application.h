#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/http/BodiesInFlight.h"
#include "platform/http/Endpoint.h"
#include "platform/http/Router.h"
#include "platform/logging/Logger.h"

namespace platform::http {

using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

// Route matching, then the middleware in the order they were added, then the
// matched endpoint. Unmatched requests reach the end of the chain with no
// endpoint and get 404; a path that matched only other verbs gets 405 with
// Allow, a body route with another content type 415 (both whoever calls, no
// authorization policy applies to them). Errors that leave the
// chain are answered 500 with no body. A route's body is read only after
// every middleware and the route's own BodyCheck have let the request through
// (so an unauthenticated caller never makes the server read a body), and then
// by the connection, not by a handler thread: the chain answers
// Response::AwaitBody, and the body's consumer gives the answer once the body
// is here (a buffered route's handler runs then). Headers the middleware add
// on the way out, and the request's response callbacks, go onto that answer,
// as onto one a handler gives later (Response::Later).
// A body that cannot be read is answered with the read's status (413, 408,
// 400, 503).
class Application {
 public:
  Application();

  Router& Routes() { return router_; }
  void Use(Middleware middleware);
  // Names requests that must run on the pool of waiting handlers although
  // their route is not marked so (a middleware that may read a database for
  // them). `reached` is the endpoint the request will reach, null when none
  // matched. It may keep what it decoded in the request's items for the
  // middleware (see Planner). Call before Build.
  using WaitPredicate = std::function<bool(Request&, const Endpoint* reached)>;
  void WaitsWhen(WaitPredicate predicate);
  // Bounds the bodies in flight of each owner a request names (its source
  // address, its user); a request past a bound is answered by `refuse`
  // before a byte of its body is read. Call before Build.
  struct BodyOwners {
    std::function<std::vector<BodiesInFlight::Owner>(const Request&)> owners;
    Handler refuse;
  };
  void LimitBodiesInFlight(BodyOwners owners);
  // Bounds the requests to routes that call other hosts (Endpoint::callsOut)
  // that each owner a request names (its address block) may have on their
  // lane at once, queued or running; a request past a bound is answered by
  // `refuse` on its connection's thread, before it is queued and before any
  // middleware, so that one network's calls cannot fill the lane every other
  // caller's sign-in needs. Call before Build.
  struct CallingOutOwners {
    std::function<std::vector<BodiesInFlight::Owner>(const Request&)> owners;
    Handler refuse;
  };
  void LimitCallingOut(CallingOutOwners owners);
  // Freezes the route table and composes the chain; call once before serving.
  void Build();
  // Safe to call from many threads once built.
  Response Handle(Request& request) const;

  // A Handler that forwards to this application (for HttpServer).
  Handler AsHandler() const;
  // What the matched route needs of the server (pool, body), from the
  // request's headers alone; safe to call from many threads once built.
  RequestPlan Plan(Request& request) const;
  Planner AsPlanner() const;

 private:
  // Matches the request's route, unless its plan already did.
  void Route(Request& request) const;
  // The innermost step for a request whose body is still to be read.
  Response AwaitBody(Request& request, const Endpoint& endpoint) const;

  Router router_;
  std::vector<Middleware> middleware_;
  std::vector<WaitPredicate> waitPredicates_;
  BodyOwners bodyOwners_;
  std::shared_ptr<BodiesInFlight> bodiesInFlight_ = std::make_shared<BodiesInFlight>();
  CallingOutOwners callingOutOwners_;
  // The same counting, of the calling-out lane's places.
  std::shared_ptr<BodiesInFlight> callingOut_ = std::make_shared<BodiesInFlight>();
  Next chain_;
  Endpoint methodNotAllowed_;
  Endpoint unsupportedMediaType_;
  platform::logging::Logger log_;
};

}  // namespace platform::http
