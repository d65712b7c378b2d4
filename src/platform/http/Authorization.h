#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/Application.h"
#include "platform/http/Authentication.h"

namespace platform::http {

using AuthorizationRequirement =
    std::function<bool(const ClaimsPrincipal& user, const Request& request)>;

// The schemes a policy authenticates with (none: the request's user from the
// default scheme) and what the user must satisfy.
struct AuthorizationPolicy {
  std::vector<std::string> schemes;
  bool requireAuthenticatedUser = false;
  std::vector<AuthorizationRequirement> requirements;

  bool IsSatisfiedBy(const ClaimsPrincipal& user, const Request& request) const;
};

class AuthorizationPolicies {
 public:
  void Add(std::string name, AuthorizationPolicy policy);
  void SetDefault(std::shared_ptr<const AuthorizationPolicy> policy) {
    default_ = std::move(policy);
  }
  // Applies to requests whose endpoint names no policy and allows no anonymous
  // access, and to requests that matched no endpoint at all.
  void SetFallback(std::shared_ptr<const AuthorizationPolicy> policy) {
    fallback_ = std::move(policy);
  }

  const AuthorizationPolicy* Find(std::string_view name) const;
  const AuthorizationPolicy* Default() const { return default_.get(); }
  const AuthorizationPolicy* Fallback() const { return fallback_.get(); }

 private:
  std::map<std::string, std::shared_ptr<const AuthorizationPolicy>, std::less<>> policies_;
  std::shared_ptr<const AuthorizationPolicy> default_;
  std::shared_ptr<const AuthorizationPolicy> fallback_;
};

// Enforces the endpoint's policy: a caller no scheme accepted is challenged
// (401), an accepted caller who fails a requirement is forbidden (403).
Middleware AuthorizationMiddleware(std::shared_ptr<const AuthorizationPolicies> policies,
                                   std::shared_ptr<const AuthenticationService> authentication);

}  // namespace platform::http
