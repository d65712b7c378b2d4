#include "platform/http/Application.h"

#include <any>
#include <stdexcept>

#include "platform/http/HttpLimits.h"

namespace platform::http {
namespace {
constexpr const char* kAllowItem = "platform.http.allow";

std::string JoinAllow(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}
}  // namespace

Application::Application() : log_(kLogCategory) {
  // The route table's own refusals: a wrong verb or content type says nothing
  // a caller may not know, so no policy (the host's fallback one included)
  // stands before them and every caller learns what the route accepts.
  methodNotAllowed_.allowAnonymous = true;
  unsupportedMediaType_.allowAnonymous = true;
  methodNotAllowed_.displayName = "405 HTTP Method Not Supported";
  methodNotAllowed_.handler = [](Request& request) {
    auto response = Response::Status(405);
    if (const auto it = request.items.find(kAllowItem); it != request.items.end()) {
      response.headers.Set("Allow", std::any_cast<std::string>(it->second));
    }
    return response;
  };
  unsupportedMediaType_.displayName = "415 HTTP Unsupported Media Type";
  unsupportedMediaType_.handler = [](Request&) { return Response::Status(415); };
}

void Application::Use(Middleware middleware) {
  if (chain_) throw std::logic_error("application is already built");
  middleware_.push_back(std::move(middleware));
}

void Application::WaitsWhen(WaitPredicate predicate) {
  if (chain_) throw std::logic_error("application is already built");
  waitPredicates_.push_back(std::move(predicate));
}

void Application::Build() {
  if (chain_) return;
  router_.Build();
  Next next = [](Request& request) {
    if (request.endpoint == nullptr) return Response::Status(404);
    if (request.endpoint->bodyMode == BodyMode::Buffered && request.bodyReader) {
      try {
        request.body = ReadWholeBody(*request.bodyReader);
      } catch (const BodyReadError& e) {
        return Response::Status(e.Status() != 0 ? e.Status() : 400);
      }
    }
    return request.endpoint->handler(request);
  };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    next = [mw = *it, inner = std::move(next)](Request& request) { return mw(request, inner); };
  }
  chain_ = std::move(next);
}

Response Application::Handle(Request& request) const {
  if (!chain_) throw std::logic_error("application is not built");
  const auto match = router_.Match(request.method, request.path, request.ContentType());
  switch (match.outcome) {
    case RouteMatch::Outcome::Matched:
      request.endpoint = match.endpoint;
      request.routeValues = match.values;
      break;
    case RouteMatch::Outcome::MethodNotAllowed:
      request.endpoint = &methodNotAllowed_;
      request.items[kAllowItem] = JoinAllow(match.allow);
      break;
    case RouteMatch::Outcome::UnsupportedMediaType:
      request.endpoint = &unsupportedMediaType_;
      break;
    case RouteMatch::Outcome::NotFound:
      break;
  }
  Response response;
  try {
    response = chain_(request);
  } catch (const std::exception& e) {
    log_.Error(e, "Unhandled error while answering {Method} {Path}", request.method, request.path);
    response = Response::Status(500);
  }
  try {
    request.ApplyResponseCallbacks(response);
  } catch (const std::exception& e) {
    log_.Error(e, "Unhandled error while finishing {Method} {Path}", request.method, request.path);
    response = Response::Status(500);
  }
  return response;
}

Handler Application::AsHandler() const {
  return [this](Request& request) { return Handle(request); };
}

RequestPlan Application::Plan(Request& request) const {
  if (!chain_) throw std::logic_error("application is not built");
  const auto match = router_.Match(request.method, request.path, request.ContentType());
  RequestPlan plan;
  const Endpoint* reached = nullptr;
  switch (match.outcome) {
    case RouteMatch::Outcome::Matched:
      reached = match.endpoint;
      plan = {reached->mayWait, reached->bodyMode, reached->bodyLimit};
      break;
    case RouteMatch::Outcome::MethodNotAllowed:
      reached = &methodNotAllowed_;
      break;
    case RouteMatch::Outcome::UnsupportedMediaType:
      reached = &unsupportedMediaType_;
      break;
    case RouteMatch::Outcome::NotFound:
      break;
  }
  for (const auto& waits : waitPredicates_) {
    if (plan.mayWait) break;
    plan.mayWait = waits(request, reached);
  }
  return plan;
}

Planner Application::AsPlanner() const {
  return [this](Request& request) { return Plan(request); };
}

}  // namespace platform::http
