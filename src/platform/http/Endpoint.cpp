/*
 * Records route settings as functions to be run on an Endpoint later. Each builder method appends
 * one convention to a list the builder only points to, so that list must outlive it, and returns
 * the builder for chaining. Conventions run in list order would let a later one overwrite single
 * values, while tags add up.
 */
#include "platform/http/Endpoint.h"

namespace platform::http {

EndpointBuilder& EndpointBuilder::Add(Convention convention) {
  conventions_->push_back(std::move(convention));
  return *this;
}

// Sets only the policy and leaves allowAnonymous as it is.
EndpointBuilder& EndpointBuilder::RequireAuthorization(std::string policy) {
  // Anonymous access, once granted by a group or the route, wins over any policy.
  return Add([policy = std::move(policy)](Endpoint& e) { e.authorizationPolicy = policy; });
}

EndpointBuilder& EndpointBuilder::AllowAnonymous() {
  return Add([](Endpoint& e) { e.allowAnonymous = true; });
}

EndpointBuilder& EndpointBuilder::RequireRateLimiting(std::string policy) {
  return Add([policy = std::move(policy)](Endpoint& e) { e.rateLimitPolicy = policy; });
}

EndpointBuilder& EndpointBuilder::WithTags(std::vector<std::string> tags) {
  return Add([tags = std::move(tags)](Endpoint& e) {
    e.tags.insert(e.tags.end(), tags.begin(), tags.end());
  });
}

EndpointBuilder& EndpointBuilder::Accepts(BodyDescription body) {
  return Add([body = std::move(body)](Endpoint& e) {
    e.body = body;
    // A mode and limit set earlier are kept: after ReadsBody(1000) the limit stays 1000.
    if (e.bodyMode == BodyMode::None) {
      e.bodyMode = BodyMode::Buffered;
      e.bodyLimit = kMaxBufferedBodyBytes;
    }
  });
}

EndpointBuilder& EndpointBuilder::ReadsBody(std::size_t limit) {
  return Add([limit](Endpoint& e) {
    e.bodyMode = BodyMode::Buffered;
    e.bodyLimit = limit;
  });
}

EndpointBuilder& EndpointBuilder::StreamsBody(std::size_t limit) {
  return Add([limit](Endpoint& e) {
    e.bodyMode = BodyMode::Streamed;
    e.bodyLimit = limit;
  });
}

EndpointBuilder& EndpointBuilder::RefusesBeforeBody(BodyCheck check) {
  return Add([check = std::move(check)](Endpoint& e) { e.beforeBody = check; });
}

EndpointBuilder& EndpointBuilder::MayWait() {
  return Add([](Endpoint& e) { e.mayWait = true; });
}

// Sets both flags, because callsOut implies mayWait.
EndpointBuilder& EndpointBuilder::CallsOut() {
  return Add([](Endpoint& e) {
    e.mayWait = true;
    e.callsOut = true;
  });
}

EndpointBuilder& EndpointBuilder::WithDisplayName(std::string name) {
  return Add([name = std::move(name)](Endpoint& e) { e.displayName = name; });
}

}  // namespace platform::http
