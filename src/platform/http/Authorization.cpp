/*
 * Decides for each request whether its caller may go on. The middleware picks a policy from the
 * endpoint or the fallback, rebuilds request.user if the policy lists schemes, tests that user,
 * and then either calls the next step or lets the schemes shape the refusal. It depends on
 * request.endpoint, and for policies without schemes on request.user, being set before it runs.
 */
#include "platform/http/Authorization.h"

#include <stdexcept>

namespace platform::http {

// Requirements run in order up to the first that fails. A policy that asks for nothing accepts
// everyone, anonymous callers included.
bool AuthorizationPolicy::IsSatisfiedBy(const ClaimsPrincipal& user, const Request& request) const {
  if (requireAuthenticatedUser && !user.IsAuthenticated()) return false;
  for (const auto& requirement : requirements) {
    if (!requirement(user, request)) return false;
  }
  return true;
}

// Adding a name again replaces its policy, so a pointer from Find must not be kept across this
// call.
void AuthorizationPolicies::Add(std::string name, AuthorizationPolicy policy) {
  policies_[std::move(name)] = std::make_shared<const AuthorizationPolicy>(std::move(policy));
}

const AuthorizationPolicy* AuthorizationPolicies::Find(std::string_view name) const {
  const auto it = policies_.find(name);
  return it == policies_.end() ? nullptr : it->second.get();
}

Middleware AuthorizationMiddleware(std::shared_ptr<const AuthorizationPolicies> policies,
                                   std::shared_ptr<const AuthenticationService> authentication) {
  return [policies = std::move(policies), authentication = std::move(authentication)](
             Request& request, const Next& next) {
    const Endpoint* endpoint = request.endpoint;
    if (endpoint != nullptr && endpoint->allowAnonymous) return next(request);
    const AuthorizationPolicy* policy = policies->Fallback();
    if (endpoint != nullptr && endpoint->authorizationPolicy) {
      // An empty name stands for the default policy. If none is set, this throws just as for an
      // unknown name instead of letting the request through.
      policy = endpoint->authorizationPolicy->empty()
                   ? policies->Default()
                   : policies->Find(*endpoint->authorizationPolicy);
      if (policy == nullptr)
        throw std::logic_error("unknown authorization policy: " + *endpoint->authorizationPolicy);
    }
    if (policy == nullptr) return next(request);

    if (!policy->schemes.empty()) {
      // Starts empty, so an identity set earlier by another scheme does not count; if no listed
      // scheme succeeds, the caller is anonymous.
      ClaimsPrincipal merged;
      for (const auto& scheme : policy->schemes) {
        const auto& result = authentication->Authenticate(request, scheme);
        if (result.Succeeded()) merged.AddIdentities(result.principal);
      }
      request.user = std::move(merged);
    }
    if (policy->IsSatisfiedBy(request.user, request)) return next(request);

    Response response;
    const bool signedIn = request.user.IsAuthenticated();
    response.status = signedIn ? 403 : 401;
    std::vector<std::string> schemes = policy->schemes;
    if (schemes.empty() && !authentication->DefaultScheme().empty())
      schemes.push_back(authentication->DefaultScheme());
    // All schemes work on the same response, so each can add to or change what the ones before it
    // left there.
    for (const auto& scheme : schemes) {
      if (signedIn) {
        authentication->Forbid(request, response, scheme);
      } else {
        authentication->Challenge(request, response, scheme);
        // A scheme that could not check what was presented (its authority
        // unreachable) answers for the request: the credential may be good,
        // and a later scheme's 401 would tell the client to give it up.
        if (response.status == 503) break;
      }
    }
    return response;
  };
}

}  // namespace platform::http
