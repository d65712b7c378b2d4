#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/Application.h"
#include "platform/http/ClaimsPrincipal.h"

namespace platform::http {

struct AuthenticateResult {
  enum class Kind { None, Success, Failure };
  Kind kind = Kind::None;
  std::string scheme;
  ClaimsPrincipal principal;
  std::string failure;  // why a presented credential was refused

  bool Succeeded() const { return kind == Kind::Success; }
  static AuthenticateResult NoResult() { return {}; }
  static AuthenticateResult Success(std::string scheme, ClaimsPrincipal principal) {
    return {Kind::Success, std::move(scheme), std::move(principal), {}};
  }
  static AuthenticateResult Fail(std::string scheme, std::string message) {
    return {Kind::Failure, std::move(scheme), {}, std::move(message)};
  }
};

// One authentication scheme. Handlers keep no per-request state (they run on
// many threads at once); per-request data goes into the request's items.
class IAuthenticationHandler {
 public:
  virtual ~IAuthenticationHandler() = default;
  virtual AuthenticateResult Authenticate(Request& request) = 0;
  // Whether authenticating this request may wait (read a database): such a
  // request must not be served on a connection's I/O thread. Decided from the
  // request alone, before Authenticate runs; what it decodes to decide may be
  // kept in the request's items for Authenticate.
  virtual bool MayWait(Request&) const { return false; }
  // Not signed in: the default answers 401 with nothing else.
  virtual void Challenge(Request& request, Response& response, const AuthenticateResult& result);
  // Signed in but not allowed: the default answers 403.
  virtual void Forbid(Request& request, Response& response);
};

// The schemes by name and the default scheme. Each scheme authenticates a
// request at most once; the result is kept in the request.
class AuthenticationService {
 public:
  void AddScheme(std::string name, std::shared_ptr<IAuthenticationHandler> handler);
  void SetDefaultScheme(std::string name) { defaultScheme_ = std::move(name); }
  const std::string& DefaultScheme() const { return defaultScheme_; }
  IAuthenticationHandler* Find(std::string_view name) const;
  // Whether the default scheme may wait on this request (see IAuthenticationHandler::MayWait).
  bool MayWait(Request& request) const;

  // Runs once per scheme and request: the result is kept in the request's
  // items, and the reference stays good while the request lives. Throws
  // std::logic_error for an unknown scheme (a configuration fault).
  const AuthenticateResult& Authenticate(Request& request, std::string_view scheme) const;
  void Challenge(Request& request, Response& response, std::string_view scheme) const;
  void Forbid(Request& request, Response& response, std::string_view scheme) const;

 private:
  IAuthenticationHandler& Get(std::string_view name) const;
  std::map<std::string, std::shared_ptr<IAuthenticationHandler>, std::less<>> schemes_;
  std::string defaultScheme_;
};

// Authenticates every request with the default scheme and sets Request::user.
Middleware AuthenticationMiddleware(std::shared_ptr<const AuthenticationService> service);

}  // namespace platform::http
