/*
 * Authenticates requests through handlers registered by scheme name and keeps each scheme's result
 * in the request's items. The middleware runs the default scheme before the rest of the chain, and
 * a later Authenticate or Challenge for that scheme reads the kept result instead of running the
 * handler again. A missing or refused credential does not end the request here: the middleware
 * calls next either way.
 */
#include "platform/http/Authentication.h"

#include <any>
#include <stdexcept>

namespace platform::http {
namespace {
std::string ItemKey(std::string_view scheme) { return "platform.http.auth." + std::string(scheme); }
}  // namespace

void IAuthenticationHandler::Challenge(Request&, Response& response, const AuthenticateResult&) {
  response.status = 401;
}

void IAuthenticationHandler::Forbid(Request&, Response& response) { response.status = 403; }

void AuthenticationService::AddScheme(std::string name,
                                      std::shared_ptr<IAuthenticationHandler> handler) {
  if (!handler) throw std::invalid_argument("authentication scheme needs a handler");
  // A duplicate name leaves the first handler in place and throws. The name is copied into the
  // map, not moved, because the message still needs it.
  if (!schemes_.emplace(name, std::move(handler)).second) {
    throw std::logic_error("authentication scheme registered twice: " + name);
  }
}

IAuthenticationHandler* AuthenticationService::Find(std::string_view name) const {
  const auto it = schemes_.find(name);
  return it == schemes_.end() ? nullptr : it->second.get();
}

bool AuthenticationService::MayWait(Request& request) const {
  // No default scheme, or one that isn't registered, counts as not waiting; this path doesn't
  // throw for an unknown name as Get does.
  if (defaultScheme_.empty()) return false;
  const auto* handler = Find(defaultScheme_);
  return handler != nullptr && handler->MayWait(request);
}

IAuthenticationHandler& AuthenticationService::Get(std::string_view name) const {
  auto* handler = Find(name);
  if (handler == nullptr)
    throw std::logic_error("unknown authentication scheme: " + std::string(name));
  return *handler;
}

const AuthenticateResult& AuthenticationService::Authenticate(Request& request,
                                                              std::string_view scheme) const {
  auto key = ItemKey(scheme);
  if (const auto it = request.items.find(key); it != request.items.end()) {
    // The cast to a reference yields the stored object itself, not a copy.
    return std::any_cast<const AuthenticateResult&>(it->second);
  }
  // If the handler throws, nothing has been stored yet, so the next call for this scheme runs it
  // again.
  auto result = Get(scheme).Authenticate(request);
  // Overwrites what the handler put there, so even a NoResult, whose scheme is empty, names the
  // scheme that was asked.
  result.scheme = std::string(scheme);
  const auto& kept =
      request.items.insert_or_assign(std::move(key), std::move(result)).first->second;
  return std::any_cast<const AuthenticateResult&>(kept);
}

void AuthenticationService::Challenge(Request& request, Response& response,
                                      std::string_view scheme) const {
  // The handler is given the result so that it can answer according to why authentication failed.
  // A scheme not yet tried on this request is run now.
  const auto& result = Authenticate(request, scheme);
  Get(scheme).Challenge(request, response, result);
}

void AuthenticationService::Forbid(Request& request, Response& response,
                                   std::string_view scheme) const {
  Get(scheme).Forbid(request, response);
}

Middleware AuthenticationMiddleware(std::shared_ptr<const AuthenticationService> service) {
  return [service = std::move(service)](Request& request, const Next& next) {
    if (!service->DefaultScheme().empty()) {
      const auto& result = service->Authenticate(request, service->DefaultScheme());
      // On None or Failure the user stays as it was, and the failure text remains in the kept
      // result.
      if (result.Succeeded()) request.user = result.principal;
    }
    return next(request);
  };
}

}  // namespace platform::http
