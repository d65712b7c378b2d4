#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http/Endpoint.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/db/UnitOfWork.h"
#include "web/routing/RequestCall.h"
#include "web/routing/RouteValueBinding.h"

namespace web::routing {

// A route that binds no route or query values, or takes no body.
struct NoValues {};
struct NoBody {};

// Until a route is given its handler, it answers 501.
inline HandlerResult NotImplemented() { return platform::http::Response::Status(501); }

// Every handler as the pipeline calls it: the request (user, headers, raw
// body), the request's unit of work (one per request, shared with the
// transaction filter, so repositories built on it run inside the filter's
// transaction), the route's record of route and query values
// (web/contract/RouteRecords.h), then its body: `T` for a required JSON body,
// `std::optional<T>` for an optional one.
template <class Record, class Body>
using RouteHandler = std::function<HandlerResult(platform::http::Request&, web::db::IUnitOfWork&,
                                                 const Record&, const Body&)>;

namespace detail {

template <class T>
struct BodyValue {
  using Type = T;
  static constexpr bool kOptional = false;
};
template <class T>
struct BodyValue<std::optional<T>> {
  using Type = T;
  static constexpr bool kOptional = true;
};

template <class F>
inline constexpr bool kIsFunction = false;
template <class R, class... A>
inline constexpr bool kIsFunction<std::function<R(A...)>> = true;

// Calls `f` with the leading arguments it takes: (request), (request, unit of
// work), (request, record), (request, unit of work, record) or all four, the
// record left out for a route without one and the body for one without a body.
template <class Record, class Body, class F>
HandlerResult CallWithArguments(const F& f, platform::http::Request& request,
                                web::db::IUnitOfWork& uow, const Record& record, const Body& body) {
  using platform::http::Request;
  using Uow = web::db::IUnitOfWork;
  constexpr bool kRecord = !std::is_same_v<Record, NoValues>;
  constexpr bool kBody = !std::is_same_v<Body, NoBody>;
  if constexpr (kBody && kRecord) {
    return f(request, uow, record, body);
  } else if constexpr (kBody) {
    return f(request, uow, body);
  } else if constexpr (kRecord && std::is_invocable_v<const F&, Request&, Uow&, const Record&>) {
    return f(request, uow, record);
  } else if constexpr (kRecord) {
    return f(request, record);
  } else if constexpr (std::is_invocable_v<const F&, Request&, Uow&>) {
    return f(request, uow);
  } else {
    return f(request);
  }
}

}  // namespace detail

// The handler `f` (any of the argument lists CallWithArguments takes) as a
// RouteHandler; an empty std::function stays empty.
template <class Record, class Body, class F>
RouteHandler<Record, Body> AdaptHandler(F f) {
  if constexpr (detail::kIsFunction<F>) {
    if (!f) return {};
  }
  return [f = std::move(f)](platform::http::Request& request, web::db::IUnitOfWork& uow,
                            const Record& record, const Body& body) -> HandlerResult {
    return detail::CallWithArguments(f, request, uow, record, body);
  };
}

// A route's binding and handler, with the types erased for the table.
class RouteInvoker {
 public:
  virtual ~RouteInvoker() = default;
  // The route's body for one request, the binding decisions (which names are
  // route values) taken here, once, from the route's full path parameters.
  virtual std::function<platform::http::Response(RequestCall&)> Prepare(
      const std::vector<std::string>& parameters, bool transaction) const = 0;
};

// Binds the record, then the body ("request", named `bodyText` in binding
// events), then runs the pipeline around the handler.
template <class Record, class Body>
class BoundHandler final : public RouteInvoker {
 public:
  BoundHandler(RouteHandler<Record, Body> handler, std::string bodyText)
      : handler_(std::move(handler)), bodyText_(std::move(bodyText)) {}

  std::shared_ptr<const RouteInvoker> With(RouteHandler<Record, Body> handler) const {
    return std::make_shared<const BoundHandler>(std::move(handler), bodyText_);
  }

  std::function<platform::http::Response(RequestCall&)> Prepare(
      const std::vector<std::string>& parameters, bool transaction) const override {
    std::shared_ptr<const RouteValueBinder<Record>> binder;
    if constexpr (!std::is_same_v<Record, NoValues>) {
      binder = std::make_shared<const RouteValueBinder<Record>>(parameters);
    }
    return [binder = std::move(binder), handler = handler_, bodyText = bodyText_,
            transaction](RequestCall& c) -> platform::http::Response {
      Record values{};
      if constexpr (!std::is_same_v<Record, NoValues>) values = binder->Bind(c);
      const auto run = [&](const Body& body) {
        return c.Run(transaction, [&]() -> HandlerResult {
          if (!handler) return NotImplemented();
          return handler(c.Request(), c.UnitOfWork(), values, body);
        });
      };
      if constexpr (std::is_same_v<Body, NoBody>) {
        return run(NoBody{});
      } else {
        using Value = detail::BodyValue<Body>;
        std::optional<typename Value::Type> request;
        if (!c.Body("request", bodyText, Value::kOptional, request)) return c.BodyFailure();
        if constexpr (Value::kOptional) {
          return run(request);
        } else {
          return run(*request);
        }
      }
    };
  }

 private:
  RouteHandler<Record, Body> handler_;
  std::string bodyText_;
};

// One route of the web API as its endpoints declare it; the pattern is
// relative to its group. Access beyond the group's: `anonymous`, or `policy`.
struct Route {
  std::string method;
  std::string pattern;
  bool anonymous = false;
  std::optional<std::string> policy;
  std::optional<std::string> rateLimit;
  // Answered on a handler thread (it reads the database, calls the relay
  // thread or another host), not on a connection's I/O thread.
  bool waits = false;
  // Waits on another host (the sign-on authority): answered on the lane of
  // such handlers, apart from the thread pool of those that wait only on this
  // server. Implies `waits`.
  bool callsOut = false;
  // Runs inside the transaction filter.
  bool transaction = false;
  // The JSON body the route describes it accepts.
  std::optional<platform::http::BodyDescription> accepts;
  // The body is streamed to the handler, up to this many bytes.
  std::optional<std::size_t> streamsBody;
  // Answers before the route's body is read, with a unit of work of its own.
  std::function<std::optional<platform::http::Response>(platform::http::Request&,
                                                        web::db::IUnitOfWork&)>
      beforeBody;
  std::shared_ptr<const RouteInvoker> invoker;
  // A route answered with pages rather than JSON: the answer of a write that failed at the disk
  // (its error code, and the handler's own answer when the commit failed after it). Empty: the
  // pipeline's JSON error.
  std::function<platform::http::Response(std::string_view code,
                                         std::optional<platform::http::Response> answered)>
      writeFailurePage;

  Route& Anonymous() {
    anonymous = true;
    return *this;
  }
  Route& Policy(std::string_view name) {
    policy = std::string(name);
    return *this;
  }
  Route& RateLimit(std::string_view name) {
    rateLimit = std::string(name);
    return *this;
  }
  Route& Waits() {
    waits = true;
    return *this;
  }
  Route& CallsOut() {
    waits = true;
    callsOut = true;
    return *this;
  }
  Route& InTransaction(bool filtered = true) {
    transaction = filtered;
    return *this;
  }
  Route& WriteFailurePage(decltype(writeFailurePage) page) {
    writeFailurePage = std::move(page);
    return *this;
  }
};

// A route whose handler `f` takes the values of `Record` (NoValues for none)
// and the body `Body` (NoBody for none; `bodyText` names its type in binding
// events, "T?" for an optional one).
template <class Record = NoValues, class Body = NoBody, class F>
Route MakeRoute(std::string method, std::string pattern, F f, std::string bodyText = {}) {
  Route route;
  route.method = std::move(method);
  route.pattern = std::move(pattern);
  if constexpr (!std::is_same_v<Body, NoBody>) {
    platform::http::BodyDescription body;
    body.typeName = bodyText;
    if (!body.typeName.empty() && body.typeName.back() == '?') body.typeName.pop_back();
    body.optional = detail::BodyValue<Body>::kOptional;
    route.accepts = std::move(body);
  }
  route.invoker = std::make_shared<const BoundHandler<Record, Body>>(
      AdaptHandler<Record, Body>(std::move(f)), std::move(bodyText));
  return route;
}

// The same route with another handler (a fake in tests); the record and body
// types must be the route's.
template <class Record, class Body>
void ReplaceHandler(Route& route, RouteHandler<Record, Body> handler) {
  const auto* bound = dynamic_cast<const BoundHandler<Record, Body>*>(route.invoker.get());
  if (!bound) {
    throw std::logic_error("the route " + route.method + " " + route.pattern +
                           " binds other values");
  }
  route.invoker = bound->With(std::move(handler));
}

}  // namespace web::routing
