#include "web/routing/RouteTable.h"

#include <stdexcept>

#include "platform/http/HttpLimits.h"
#include "platform/http/IntervalGate.h"
#include "platform/http/LaterResponse.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/routing/RelayCall.h"
#include "web/routing/WriteFailure.h"

namespace web::routing {
namespace http = platform::http;

namespace {

class RefusingUnitOfWork final : public web::db::IUnitOfWork {
 public:
  SQLite::Database& Connection() override { Refuse(); }
  bool HasTransaction() const override { return false; }
  void BeginTransaction() override { Refuse(); }
  void Commit() override { Refuse(); }
  void Rollback() override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() {
    throw std::logic_error("The web routes have no database configured");
  }
};

}  // namespace

class RoutePipeline {
  using FailurePage = decltype(Route::writeFailurePage);

  // The log of the writes that failed at the disk, shared with the answers still waiting for
  // the disk's word.
  struct WriteFailureReports {
    platform::logging::Logger log{std::string(kRoutingCategory)};
    WriteFailureLog failures;
  };

 public:
  explicit RoutePipeline(RouteOptions o)
      : options_(std::move(o)),
        reporter_(options_.throwOnBindingFailure),
        log_(std::string(kRoutingCategory)) {}

  std::unique_ptr<web::db::IUnitOfWork> NewUnitOfWork() const {
    if (options_.unitOfWork) return options_.unitOfWork();
    return std::make_unique<RefusingUnitOfWork>();
  }

  // The handler's commits return once their work is visible; an answer that says what became
  // of the data (2xx, or in force but not confirmed) is given when the disk has told, on the
  // writer's thread, and no handler thread waits for the sync.
  http::Response Answer(http::Request& request, const std::vector<std::string>& parameters,
                        const std::function<http::Response(RequestCall&)>& body,
                        const FailurePage& failurePage) const {
    auto unitOfWork = NewUnitOfWork();
    unitOfWork->DeferDurability();
    RequestCall call(request, *unitOfWork, reporter_, parameters);
    try {
      auto answered = body(call);
      if (auto durability = unitOfWork->TakeDurability()) {
        return AnswerWhenDurable(request, std::move(answered), *durability, failurePage);
      }
      return answered;
    } catch (const BadRequestError& e) {
      return http::Response::Status(e.Status());
    } catch (const SQLite::Exception& e) {
      // Every write of every route fails alike while the disk does; its answer says whether the
      // change is in force.
      const auto failure = ClassifyWriteFailure(e);
      if (!failure) throw;
      return FailedWriteAnswer(*reports_, request, e, *failure, failurePage, call.TakeAnswered());
    } catch (const RelayUnavailableError& e) {
      // A stopped relay thread refuses every call: one line per interval.
      if (const auto held = relayLog_.Take()) {
        log_.Warning(
            "The relay thread did not take {Method} {Path}: {Reason}; answering 503 ({Refused} "
            "more since the last report)",
            request.method, request.path, std::string(e.what()), *held);
      }
      auto response = http::Response::Json(
          503, web::contract::Write(web::contract::Error(web::contract::ErrorCodes::ServerBusy),
                                    web::contract::Settings::Context));
      response.headers.Set("Retry-After", std::to_string(http::kBusyRetryAfter.count()));
      return response;
    }
  }

 private:
  // The answer of a write that failed at the disk: its own form, or the pipeline's JSON error.
  static http::Response FailedWriteAnswer(WriteFailureReports& reports,
                                          const http::Request& request,
                                          const SQLite::Exception& error,
                                          const WriteFailure& failure, const FailurePage& page,
                                          std::optional<http::Response> answered) {
    reports.failures.Report(reports.log, request, failure, WriteFailureReason(error));
    if (page) return page(failure.code, std::move(answered));
    return WriteFailureAnswer(failure);
  }

  // The handler's answer once its commits are on the disk, or the failed write's when the disk
  // did not confirm them. The disk's word comes on the writer's thread; the answer is made from
  // it where it is sent, on the connection's own thread while the connection holds the request,
  // so the handler's answer, the failure's and the host's finishing steps are one answer.
  http::Response AnswerWhenDurable(http::Request& request, http::Response answered,
                                   web::db::CommitDurability& durability,
                                   const FailurePage& failurePage) const {
    auto later = std::make_shared<http::LaterResponse>();
    durability.Then([giver = std::make_shared<http::LaterAnswer>(later), reports = reports_,
                     &request, failurePage,
                     answered = std::make_shared<http::Response>(std::move(answered))](
                        const web::db::CommitNotDurableError* failure) {
      if (failure == nullptr) return giver->Give(std::move(*answered));
      giver->Give([reports, &request, failurePage, answered,
                   failure = std::make_shared<const web::db::CommitNotDurableError>(*failure)] {
        const auto classified = ClassifyWriteFailure(*failure);
        if (!classified) return http::Response::Status(500);
        return FailedWriteAnswer(*reports, request, *failure, *classified, failurePage,
                                 std::move(*answered));
      });
    });
    return http::Response::Later(std::move(later));
  }

  RouteOptions options_;
  BindingReporter reporter_;
  platform::logging::Logger log_;
  mutable http::IntervalGate relayLog_{http::kBusyLogInterval};
  std::shared_ptr<WriteFailureReports> reports_ = std::make_shared<WriteFailureReports>();
};

namespace {

http::Convention TransactionFilter() {
  return [](http::Endpoint& e) {
    e.metadata[std::string(kFiltersMetadata)] =
        std::vector<std::string>{std::string(kTransactionFilterName)};
  };
}

void MapRoute(http::RouteGroup& group, const Route& route,
              const std::shared_ptr<const RoutePipeline>& pipeline) {
  if (!route.invoker) throw std::invalid_argument("route " + route.method + " " + route.pattern);
  auto parameters = std::make_shared<const std::vector<std::string>>(
      http::RoutePattern::Parse(http::RoutePattern::Combine(group.Prefix(), route.pattern))
          .ParameterNames());
  auto body = route.invoker->Prepare(*parameters, route.transaction);
  auto endpoint = group.Map(
      route.method.c_str(), route.pattern,
      [pipeline, parameters, body = std::move(body), page = route.writeFailurePage](
          http::Request& request) { return pipeline->Answer(request, *parameters, body, page); });
  if (route.anonymous) endpoint.AllowAnonymous();
  if (route.policy) endpoint.RequireAuthorization(*route.policy);
  if (route.rateLimit) endpoint.RequireRateLimiting(*route.rateLimit);
  if (route.transaction) endpoint.Add(TransactionFilter());
  if (route.accepts) endpoint.Accepts(*route.accepts);
  if (route.streamsBody) endpoint.StreamsBody(*route.streamsBody);
  if (route.beforeBody) {
    endpoint.RefusesBeforeBody([pipeline, check = route.beforeBody](http::Request& request) {
      auto unitOfWork = pipeline->NewUnitOfWork();
      return check(request, *unitOfWork);
    });
  }
  if (route.waits) endpoint.MayWait();
  if (route.callsOut) endpoint.CallsOut();
}

}  // namespace

std::shared_ptr<const RoutePipeline> MakeRoutePipeline(RouteOptions options) {
  return std::make_shared<const RoutePipeline>(std::move(options));
}

void MapRoutes(http::RouteGroup& group, const std::vector<Route>& routes,
               const std::shared_ptr<const RoutePipeline>& pipeline) {
  for (const auto& route : routes) MapRoute(group, route, pipeline);
}

std::function<void(http::RouteGroup&)> GroupMapping(std::vector<Route> routes,
                                                    std::shared_ptr<const RoutePipeline> pipeline) {
  return [routes = std::move(routes), pipeline = std::move(pipeline)](http::RouteGroup& group) {
    MapRoutes(group, routes, pipeline);
  };
}

std::vector<RouteDumpEntry> DumpRouteTable(const http::Router& router) {
  std::vector<RouteDumpEntry> out;
  for (const http::Endpoint* e : router.Endpoints()) {
    if (e->isFallback) continue;
    RouteDumpEntry entry;
    entry.method = e->methods.empty() ? "*" : e->methods.front();
    entry.pattern = e->pattern.Text();
    entry.access = e->allowAnonymous        ? "anonymous"
                   : e->authorizationPolicy ? *e->authorizationPolicy
                                            : "fallback";
    entry.rateLimit = e->rateLimitPolicy.value_or("");
    if (const auto it = e->metadata.find(kFiltersMetadata); it != e->metadata.end()) {
      entry.filters = std::any_cast<std::vector<std::string>>(it->second);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string FormatRouteTable(const std::vector<RouteDumpEntry>& routes) {
  std::string out;
  for (const auto& r : routes) {
    std::string filters;
    for (const auto& f : r.filters) filters += (filters.empty() ? "" : ",") + f;
    out += r.method + " " + r.pattern + " " + r.access + " " +
           (r.rateLimit.empty() ? "-" : r.rateLimit) + " " + (filters.empty() ? "-" : filters) +
           "\n";
  }
  return out;
}

}  // namespace web::routing
