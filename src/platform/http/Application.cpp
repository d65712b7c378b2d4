#include "platform/http/Application.h"

#include <any>
#include <stdexcept>
#include <utility>

#include "platform/http/BodyConsumer.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/LaterResponse.h"

namespace platform::http {
namespace {

// The headers the middleware added on the way out, then the request's response callbacks.
Response Dress(Response response, const Headers& headers, Request& request,
               const logging::Logger& log) {
  for (const auto& [name, value] : headers.Fields()) response.headers.Add(name, value);
  try {
    request.ApplyResponseCallbacks(response);
  } catch (const std::exception& e) {
    log.Error(e, "Unhandled error while finishing {Method} {Path}", request.method, request.path);
    response = Response::Status(500);
  }
  return response;
}

// The same for an answer that comes later, when it comes: the connection keeps the request
// until then.
Response DressNowOrLater(Response response, Headers headers, Request& request,
                         const logging::Logger& log) {
  if (!response.later) return Dress(std::move(response), headers, request, log);
  response.later->Then([headers = std::move(headers), &request, log](Response answer) {
    return Dress(std::move(answer), headers, request, log);
  });
  return Response::Later(std::move(response.later));
}

constexpr const char* kAllowItem = "platform.http.allow";
// The request's places on the calling-out lane, held until the request goes; or its refusal.
constexpr const char* kCallingOutItem = "platform.http.calling-out";
constexpr const char* kCallingOutRefusedItem = "platform.http.calling-out-refused";

// The route's consumer inside the pipeline: the answer it gives gets what the
// middleware added on the way out and the request's response callbacks, and
// the owners' places are given back once the body is done.
class PipelineBody final : public IBodyConsumer {
 public:
  PipelineBody(std::shared_ptr<IBodyConsumer> inner, Request& request,
               std::unique_ptr<BodiesInFlight::Slot> slot, const logging::Logger& log)
      : inner_(std::move(inner)), request_(request), slot_(std::move(slot)), log_(log) {}

  void KeepHeaders(Headers headers) { headers_ = std::move(headers); }
  bool TakesPieces() const override { return inner_->TakesPieces(); }
  void Consume(std::span<const char> piece) override { inner_->Consume(piece); }
  Response Finish(std::string body) override {
    slot_.reset();
    Response response;
    try {
      response = inner_->Finish(std::move(body));
    } catch (const std::exception& e) {
      log_.Error(e, "Unhandled error while answering {Method} {Path}", request_.method,
                 request_.path);
      response = Response::Status(500);
    }
    return Complete(std::move(response));
  }
  Response Fail(int status) override {
    slot_.reset();
    return Complete(inner_->Fail(status));
  }

 private:
  Response Complete(Response response) {
    return DressNowOrLater(std::move(response), headers_, request_, log_);
  }

  std::shared_ptr<IBodyConsumer> inner_;
  Request& request_;
  std::unique_ptr<BodiesInFlight::Slot> slot_;
  logging::Logger log_;
  Headers headers_;
};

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

void Application::LimitBodiesInFlight(BodyOwners owners) {
  if (chain_) throw std::logic_error("application is already built");
  if (!owners.owners || !owners.refuse)
    throw std::invalid_argument("a bound of bodies in flight needs owners and a refusal");
  bodyOwners_ = std::move(owners);
}

void Application::LimitCallingOut(CallingOutOwners owners) {
  if (chain_) throw std::logic_error("application is already built");
  if (!owners.owners || !owners.refuse)
    throw std::invalid_argument("a bound of calls out needs owners and a refusal");
  callingOutOwners_ = std::move(owners);
}

void Application::Build() {
  if (chain_) return;
  router_.Build();
  Next next = [this](Request& request) {
    if (request.endpoint == nullptr) return Response::Status(404);
    const Endpoint& endpoint = *request.endpoint;
    if (request.bodyPending && endpoint.bodyMode != BodyMode::None) {
      return AwaitBody(request, endpoint);
    }
    return endpoint.handler(request);
  };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    next = [mw = *it, inner = std::move(next)](Request& request) { return mw(request, inner); };
  }
  chain_ = std::move(next);
}

Response Application::AwaitBody(Request& request, const Endpoint& endpoint) const {
  if (endpoint.beforeBody) {
    if (auto refusal = endpoint.beforeBody(request)) return std::move(*refusal);
  }
  std::unique_ptr<BodiesInFlight::Slot> slot;
  if (bodyOwners_.owners) {
    slot = BodiesInFlight::TryAcquire(bodiesInFlight_, bodyOwners_.owners(request));
    if (!slot) return bodyOwners_.refuse(request);
  }
  Response response;
  if (endpoint.bodyMode == BodyMode::Buffered) {
    response = Response::AwaitBody(HandleAfterWholeBody(request, endpoint.handler));
  } else {
    // A streamed route's handler checks what it must, then answers with its
    // consumer; any other answer refuses the body unread.
    response = endpoint.handler(request);
    if (!response.awaitBody) return response;
  }
  response.awaitBody =
      std::make_shared<PipelineBody>(std::move(response.awaitBody), request, std::move(slot), log_);
  return response;
}

void Application::Route(Request& request) const {
  if (request.routed) return;
  auto match = router_.Match(request.method, request.path, request.ContentType());
  switch (match.outcome) {
    case RouteMatch::Outcome::Matched:
      request.endpoint = match.endpoint;
      request.routeValues = std::move(match.values);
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
  request.routed = true;
}

Response Application::Handle(Request& request) const {
  if (!chain_) throw std::logic_error("application is not built");
  Route(request);
  if (request.items.contains(kCallingOutRefusedItem)) return callingOutOwners_.refuse(request);
  Response response;
  try {
    response = chain_(request);
  } catch (const std::exception& e) {
    log_.Error(e, "Unhandled error while answering {Method} {Path}", request.method, request.path);
    response = Response::Status(500);
  }
  if (response.awaitBody) {
    // The answer comes when the body is here; it gets these headers then.
    auto* pipeline = dynamic_cast<PipelineBody*>(response.awaitBody.get());
    if (pipeline == nullptr) {
      auto wrapped =
          std::make_shared<PipelineBody>(std::move(response.awaitBody), request, nullptr, log_);
      pipeline = wrapped.get();
      response.awaitBody = std::move(wrapped);
    }
    pipeline->KeepHeaders(std::exchange(response.headers, {}));
    return response;
  }
  if (response.later) {
    // The headers the middleware added go onto the answer when it comes.
    auto headers = std::exchange(response.headers, {});
    return DressNowOrLater(std::move(response), std::move(headers), request, log_);
  }
  return Dress(std::move(response), {}, request, log_);
}

Handler Application::AsHandler() const {
  return [this](Request& request) { return Handle(request); };
}

RequestPlan Application::Plan(Request& request) const {
  if (!chain_) throw std::logic_error("application is not built");
  Route(request);
  RequestPlan plan;
  const Endpoint* reached = request.endpoint;
  if (reached != nullptr && reached != &methodNotAllowed_ && reached != &unsupportedMediaType_) {
    plan = {reached->mayWait || reached->callsOut, reached->bodyMode, reached->bodyLimit,
            reached->callsOut};
    if (reached->callsOut && callingOutOwners_.owners) {
      auto places = BodiesInFlight::TryAcquire(callingOut_, callingOutOwners_.owners(request));
      // Refused where it arrived: the refusal waits on nothing, and queueing it would take
      // the very place it is refused for.
      if (!places) {
        request.items.emplace(kCallingOutRefusedItem, true);
        return RequestPlan{};
      }
      request.items.emplace(kCallingOutItem,
                            std::shared_ptr<BodiesInFlight::Slot>(std::move(places)));
    }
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
