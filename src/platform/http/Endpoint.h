#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpLimits.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/http/RoutePattern.h"

namespace platform::http {

using Handler = std::function<Response(Request&)>;
// An answer that refuses a request before its body is read, or none.
using BodyCheck = std::function<std::optional<Response>(Request&)>;

// How a route takes a request body. A body is read only for a route that
// takes one, and only once authentication and authorization have passed.
enum class BodyMode {
  None,      // the route ignores any body; it is never read
  Buffered,  // read whole into Request::body before the handler runs
  Streamed,  // the handler answers Response::AwaitBody and takes it in pieces
};

// What the server must know of a request before it runs the handler: which
// pool runs it, and how much body it may read.
struct RequestPlan {
  bool mayWait = false;
  BodyMode bodyMode = BodyMode::None;
  std::size_t bodyLimit = 0;
  // The handler waits on another host: it runs on the lane of such handlers
  // (implies mayWait).
  bool callsOut = false;
};
// May leave what it worked out on the request's items for the handler (e.g.
// a decoded session cookie), so that nothing is decoded twice.
using Planner = std::function<RequestPlan(Request&)>;

// A route's declared JSON request body; takes part in matching by content type.
struct BodyDescription {
  std::string typeName;
  bool optional = false;
  std::string contentType = "application/json";
};

// One routable endpoint and the metadata middleware reads from it.
class Endpoint {
 public:
  std::vector<std::string> methods;  // empty: every method
  RoutePattern pattern;
  Handler handler;
  bool isFallback = false;
  std::string displayName;

  // Authorization: none of these set means the host's fallback policy applies.
  bool allowAnonymous = false;
  std::optional<std::string> authorizationPolicy;  // "" names the default policy
  std::optional<std::string> rateLimitPolicy;
  std::optional<BodyDescription> body;
  BodyMode bodyMode = BodyMode::None;
  std::size_t bodyLimit = 0;
  // Runs once the middleware let a request with a body through, before a
  // byte of the body is read: a state that makes any body useless is answered
  // here, so that no caller gets the server to wait for a body it refuses.
  BodyCheck beforeBody;
  // The handler may wait (for the relay thread, an outgoing call): it runs on
  // the pool of such handlers, never on the one that serves every other route.
  bool mayWait = false;
  // The handler waits on another host (implies mayWait): it runs on a lane of
  // its own, so that a slow host holds none of the threads of the handlers
  // that wait only on this server (its database, its relay thread). A body
  // such a route takes is still handed over on the waiting pool.
  bool callsOut = false;
  std::vector<std::string> tags;
  // Anything else a higher layer wants to attach (response descriptions, filters).
  std::map<std::string, std::any, std::less<>> metadata;
};

using Convention = std::function<void(Endpoint&)>;

// Returned by Map*: the route's own conventions, applied after its groups'.
class EndpointBuilder {
 public:
  explicit EndpointBuilder(std::vector<Convention>* conventions) : conventions_(conventions) {}

  EndpointBuilder& Add(Convention convention);
  EndpointBuilder& RequireAuthorization(std::string policy = {});
  EndpointBuilder& AllowAnonymous();
  EndpointBuilder& RequireRateLimiting(std::string policy);
  EndpointBuilder& WithTags(std::vector<std::string> tags);
  // A JSON body, read whole (kMaxBufferedBodyBytes at most).
  EndpointBuilder& Accepts(BodyDescription body);
  // A body of any type, read whole up to `limit` bytes.
  EndpointBuilder& ReadsBody(std::size_t limit = kMaxBufferedBodyBytes);
  // A body the handler copies elsewhere as it arrives, up to `limit` bytes.
  EndpointBuilder& StreamsBody(std::size_t limit);
  EndpointBuilder& RefusesBeforeBody(BodyCheck check);
  EndpointBuilder& MayWait();
  EndpointBuilder& CallsOut();
  EndpointBuilder& WithDisplayName(std::string name);

 private:
  std::vector<Convention>* conventions_;
};

}  // namespace platform::http
