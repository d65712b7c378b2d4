#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/http/RoutePattern.h"

namespace platform::http {

using Handler = std::function<Response(Request&)>;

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
  EndpointBuilder& Accepts(BodyDescription body);
  EndpointBuilder& WithDisplayName(std::string name);

 private:
  std::vector<Convention>* conventions_;
};

}  // namespace platform::http
