#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/contract/Contract.h"
#include "web/contract/RouteRecords.h"
#include "web/db/UnitOfWork.h"
#include "web/routing/RequestCall.h"

namespace web::routing {

// Until a feature supplies its handler, its route answers 501.
inline HandlerResult NotImplemented() { return platform::http::Response::Status(501); }

namespace detail {
inline constexpr auto kNotImplemented = [](auto&&...) -> HandlerResult { return NotImplemented(); };
}  // namespace detail

// The handler behind every route of the web API, with its arguments already
// bound. Every handler gets the request (user, headers, raw body) first; the
// ones that use the database get the request's unit of work next (one per
// request, shared with the transaction filter, so repositories built on it run
// inside the filter's transaction); then the route's record of route and query
// values (web/contract/RouteRecords.h) when it takes any, then its body.
// Shared services are captured by the functions themselves.
// Relay state is read through web::service::IRelayAccess, which serves it on the relay thread.
struct WebHandlers {
  using Request = platform::http::Request;
  using Uow = web::db::IUnitOfWork;
  using UserRoute = web::contract::UserGuidRoute;
  template <class... A>
  using Fn = std::function<HandlerResult(Request&, A...)>;

  // "/api/setup"
  Fn<Uow&> setupStatus = detail::kNotImplemented;
  Fn<Uow&, const web::contract::VerifyPinRequest&> verifyPin = detail::kNotImplemented;
  // Before the verify-pin body is read: the answer when no PIN can pass now.
  std::function<std::optional<platform::http::Response>(Request&, Uow&)> verifyPinRefusal =
      [](Request&, Uow&) { return std::optional<platform::http::Response>(); };
  // "/api/mods"
  Fn<> getMods = detail::kNotImplemented;
  Fn<const web::contract::ModRoute&> downloadMod = detail::kNotImplemented;
  // "/api/save"
  Fn<const web::contract::SaveRoute&> getSave = detail::kNotImplemented;
  Fn<const web::contract::SaveRoute&> putSave = detail::kNotImplemented;
  // "/api/game"
  Fn<Uow&> connect = detail::kNotImplemented;
  // "/api/auth"
  Fn<> login = detail::kNotImplemented;
  Fn<Uow&> callback = detail::kNotImplemented;
  Fn<> logout = detail::kNotImplemented;
  Fn<Uow&> me = detail::kNotImplemented;
  // "/api/admin"
  Fn<> playersOnline = detail::kNotImplemented;
  Fn<> status = detail::kNotImplemented;
  Fn<Uow&, const web::contract::GamePlayersQuery&> gamePlayers = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&, const std::optional<web::contract::BanPlayerRequest>&> ban =
      detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> unban = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> kick = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&, const std::optional<web::contract::WhitelistPlayerRequest>&>
      whitelist = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> unwhitelist = detail::kNotImplemented;
  Fn<> streamLogs = detail::kNotImplemented;
  Fn<> clearLogs = detail::kNotImplemented;
  Fn<Uow&> getSettings = detail::kNotImplemented;
  Fn<Uow&, const web::contract::UpdateSettingRequest&> updateSetting = detail::kNotImplemented;
  // "/api/users"
  Fn<Uow&> getUsers = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> getUser = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> deleteUser = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&, const web::contract::UpdatePermissionsRequest&> updatePermissions =
      detail::kNotImplemented;
  Fn<Uow&, const UserRoute&, const web::contract::UpdateSuperuserRequest&> updateSuperuser =
      detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> grantAdmin = detail::kNotImplemented;
  Fn<Uow&, const UserRoute&> revokeAdmin = detail::kNotImplemented;
};

}  // namespace web::routing
