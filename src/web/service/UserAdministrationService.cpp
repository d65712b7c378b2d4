/*
 * Lists, reads and deletes users and changes their permissions, superuser flag and admin right.
 * UsersRoutes builds repositories on each request's unit of work and passes them to static
 * handlers, which keep no state. A handler that writes first compares the caller with the target,
 * then loads the target, and writes only after its checks have passed. Handlers that change the
 * rights of a user who stays also update the security stamp, and their routes run in a transaction
 * so that both changes belong together.
 */
#include "web/service/UserAdministrationService.h"

#include <algorithm>

#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/contract/RouteRecords.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::service {

namespace contract = web::contract;
namespace codes = web::contract::ErrorCodes;
using platform::http::Response;

namespace {

Response BadRequest(std::string_view code) {
  return Response::Json(400, contract::Write(contract::Error(code), contract::Settings::WebApi));
}

Response NotFound() { return Response::Status(404); }

// Compares parsed Guids instead of texts, so the spelling of the claim does not matter. A caller
// whose subject claim is missing or is no Guid counts as somebody else.
bool IsSelf(const platform::http::ClaimsPrincipal& caller, const platform::io::Guid& target) {
  const auto* claim = caller.FindFirst(host::kSubClaimType);
  if (claim == nullptr) return false;
  const auto guid = platform::io::Guid::TryParse(claim->value);
  return guid && *guid == target;
}

// The match is exact, so a name that differs only in case is unknown.
bool IsKnownPermission(const std::string& name) {
  return std::find(host::Permission::All.begin(), host::Permission::All.end(), name) !=
         host::Permission::All.end();
}

// Carries the time since the epoch over unchanged, with no time zone conversion.
contract::DateTime ToContractTime(web::db::DbTime t) {
  return contract::DateTime::Unspecified(platform::json::CalendarTime{t.time_since_epoch()});
}

}  // namespace

// Takes the permissions by value, so a caller that is done with its list can move it in without a
// copy.
contract::UserResponse UserAdministrationService::FromEntity(const web::db::UserEntity& user,
                                                             std::vector<std::string> permissions) {
  return {host::UserIdentityOf(user, std::move(permissions)),
          {ToContractTime(user.CreatedAt), ToContractTime(user.LastLoginAt)}};
}

Response UserAdministrationService::ListUsers(web::db::IUserRepository& users,
                                              web::db::IPermissionRepository& permissions) {
  const auto all = users.GetAllAsync();
  // Fetched in one call for all users and joined by Id below, instead of one call per user. Not
  // const, because the lists are moved out of it.
  auto grouped = permissions.GetAllPermissionsGroupedAsync();
  std::vector<contract::UserResponse> result;
  result.reserve(all.size());
  for (const auto& user : all) {
    // A user without an entry in the map gets an empty list. Moving the list out relies on each Id
    // coming up only once in the user list.
    auto it = grouped.find(user.Id);
    result.push_back(
        FromEntity(user, it == grouped.end() ? std::vector<std::string>{} : std::move(it->second)));
  }
  return Response::Json(200, contract::Write(result, contract::Settings::WebApi));
}

Response UserAdministrationService::GetUser(const Guid& userGuid, web::db::IUserRepository& users,
                                            web::db::IPermissionRepository& permissions) {
  // The route's Guid finds the user through its subject text, while the permissions are looked up
  // by the Id of the user found.
  const auto user = users.GetBySubjectIdAsync(userGuid.ToString());
  if (!user) return NotFound();
  return Response::Json(
      200, contract::Write(FromEntity(*user, permissions.GetPermissionsAsync(user->Id)),
                           contract::Settings::WebApi));
}

Response UserAdministrationService::DeleteUser(const Guid& userGuid, const Principal& caller,
                                               web::db::IUserRepository& users) {
  // Checked before the lookup, so callers naming themselves get this 400 without a read of the
  // database.
  if (IsSelf(caller, userGuid)) return BadRequest(codes::UsersCannotDeleteSelf);
  const auto user = users.GetBySubjectIdAsync(userGuid.ToString());
  if (!user) return NotFound();
  if (user->IsSuperuser) return BadRequest(codes::UsersCannotDeleteSuperuser);
  // A false result is answered like an unknown user, for instance when the user was deleted after
  // the lookup above.
  return users.DeleteAsync(user->Id) ? Response::Status(204) : NotFound();
}

Response UserAdministrationService::UpdatePermissions(
    const Guid& userGuid, const Principal& caller,
    const contract::UpdatePermissionsRequest& request, web::db::IUserRepository& users,
    web::db::IPermissionRepository& permissions) {
  if (IsSelf(caller, userGuid)) return BadRequest(codes::UsersCannotModifyOwnPermissions);
  // Only a missing list is refused. An empty one passes the next check too, since all_of is true
  // for no elements, and is stored as the user's new set.
  if (!request.Permissions) return BadRequest(codes::UsersPermissionsRequired);
  // One unknown name refuses the whole request before the target is even looked up, so no part of
  // the list is stored.
  if (!std::all_of(request.Permissions->begin(), request.Permissions->end(), IsKnownPermission)) {
    return BadRequest(codes::UsersInvalidPermissions);
  }
  const auto user = users.GetBySubjectIdAsync(userGuid.ToString());
  if (!user) return NotFound();
  if (user->IsSuperuser) return BadRequest(codes::UsersCannotModifySuperuserPermissions);
  permissions.SetPermissionsAsync(user->Id, *request.Permissions);
  // The stamp is updated on every accepted request, even when the list equals the one already
  // held; UpdateSuperuser, by contrast, compares first.
  users.UpdateSecurityStampAsync(user->Id);
  return Response::Status(200);
}

Response UserAdministrationService::UpdateSuperuser(const Guid& userGuid, const Principal& caller,
                                                    const contract::UpdateSuperuserRequest& request,
                                                    web::db::IUserRepository& users) {
  // The route's policy asks only for UsersManage, so the demand for a superuser is made here. It
  // comes before the self check, so a caller who is no superuser gets 403 whatever the target.
  if (!host::IsSuperuser(caller)) {
    return Response::Json(403, contract::Write(contract::Error(codes::UsersRequiresSuperuser),
                                               contract::Settings::Context));
  }
  if (IsSelf(caller, userGuid)) return BadRequest(codes::UsersCannotModifyOwnSuperuser);
  const auto user = users.GetBySubjectIdAsync(userGuid.ToString());
  if (!user) return NotFound();
  // Asking for the state the user already has writes nothing and leaves the stamp alone, but is
  // still answered with 200.
  if (user->IsSuperuser != request.IsSuperuser) {
    users.UpdateSuperuserAsync(user->Id, request.IsSuperuser);
    users.UpdateSecurityStampAsync(user->Id);
  }
  return Response::Status(200);
}

Response UserAdministrationService::GrantAdmin(const Guid& userGuid, const Principal& caller,
                                               web::db::IUserRepository& users,
                                               web::db::IGamePlayerRepository& gamePlayers,
                                               web::db::IPermissionRepository& permissions) {
  if (IsSelf(caller, userGuid)) return BadRequest(codes::UsersCannotModifyOwnPermissions);
  const auto subjectId = userGuid.ToString();
  const auto user = users.GetBySubjectIdAsync(subjectId);
  // A missing user is no error here, unlike in the other handlers: it passes this check and gets a
  // placeholder below.
  if (user && user->IsSuperuser) return BadRequest(codes::UsersCannotModifySuperuserPermissions);
  std::int64_t userId = 0;
  if (user) {
    userId = user->Id;
  } else {
    const auto player = gamePlayers.GetByUserGuidAsync(subjectId);
    // The nickname is used when the player is known and has one, otherwise the Guid text. A known
    // player without a nickname still passes on the avatar.
    const auto name = player && player->Nickname ? *player->Nickname : subjectId;
    userId =
        users.InsertPlaceholderAsync(subjectId, name, player ? player->AvatarUrl : std::nullopt);
  }
  // From here on a found user and a new placeholder are treated alike, as userId is set on both
  // paths.
  permissions.AddPermissionAsync(userId, std::string(host::Permission::UsersManage));
  users.UpdateSecurityStampAsync(userId);
  return Response::Status(200);
}

// Deletes the user, as DeleteUser does, instead of taking away the one permission that GrantAdmin
// adds. It does not look at whether the target holds that permission, so any target that is
// neither the caller nor a superuser is deleted.
Response UserAdministrationService::RevokeAdmin(const Guid& userGuid, const Principal& caller,
                                                web::db::IUserRepository& users) {
  if (IsSelf(caller, userGuid)) return BadRequest(codes::UsersCannotDeleteSelf);
  const auto user = users.GetBySubjectIdAsync(userGuid.ToString());
  if (!user) return NotFound();
  if (user->IsSuperuser) return BadRequest(codes::UsersCannotModifySuperuserPermissions);
  return users.DeleteAsync(user->Id) ? Response::Status(204) : NotFound();
}

std::vector<web::routing::Route> UsersRoutes() {
  using web::routing::MakeRoute;
  using web::routing::NoValues;
  using Request = platform::http::Request;
  using Uow = web::db::IUnitOfWork;
  using Users = UserAdministrationService;
  using contract::UserGuidRoute;
  // The lambdas capture nothing: what they need comes with the request, and the repositories last
  // only for the one call.
  std::vector<web::routing::Route> routes{
      MakeRoute("GET", "/",
                [](Request&, Uow& uow) {
                  web::db::UserRepository users(uow);
                  web::db::PermissionRepository permissions(uow);
                  return Users::ListUsers(users, permissions);
                }),
      MakeRoute<UserGuidRoute>("GET", "/{userGuid:guid}",
                               [](Request&, Uow& uow, const UserGuidRoute& route) {
                                 web::db::UserRepository users(uow);
                                 web::db::PermissionRepository permissions(uow);
                                 return Users::GetUser(route.userGuid, users, permissions);
                               }),
      MakeRoute<UserGuidRoute>("DELETE", "/{userGuid:guid}",
                               [](Request& request, Uow& uow, const UserGuidRoute& route) {
                                 web::db::UserRepository users(uow);
                                 return Users::DeleteUser(route.userGuid, request.user, users);
                               }),
      MakeRoute<UserGuidRoute, contract::UpdatePermissionsRequest>(
          "PUT", "/{userGuid:guid}/permissions",
          [](Request& request, Uow& uow, const UserGuidRoute& route,
             const contract::UpdatePermissionsRequest& body) {
            // Both repositories share the request's unit of work, so the route's transaction
            // covers the permissions and the stamp together.
            web::db::UserRepository users(uow);
            web::db::PermissionRepository permissions(uow);
            return Users::UpdatePermissions(route.userGuid, request.user, body, users, permissions);
          },
          "UpdatePermissionsRequest")
          .InTransaction(),
      MakeRoute<UserGuidRoute, contract::UpdateSuperuserRequest>(
          "PUT", "/{userGuid:guid}/superuser",
          [](Request& request, Uow& uow, const UserGuidRoute& route,
             const contract::UpdateSuperuserRequest& body) {
            web::db::UserRepository users(uow);
            return Users::UpdateSuperuser(route.userGuid, request.user, body, users);
          },
          "UpdateSuperuserRequest")
          .InTransaction(),
      MakeRoute<UserGuidRoute>("POST", "/{userGuid:guid}/admin",
                               [](Request& request, Uow& uow, const UserGuidRoute& route) {
                                 // With all three on one unit of work, a failure while adding the
                                 // permission does not leave a placeholder user behind.
                                 web::db::UserRepository users(uow);
                                 web::db::GamePlayerRepository gamePlayers(uow);
                                 web::db::PermissionRepository permissions(uow);
                                 return Users::GrantAdmin(route.userGuid, request.user, users,
                                                          gamePlayers, permissions);
                               })
          .InTransaction(),
      MakeRoute<UserGuidRoute>("DELETE", "/{userGuid:guid}/admin",
                               [](Request& request, Uow& uow, const UserGuidRoute& route) {
                                 web::db::UserRepository users(uow);
                                 return Users::RevokeAdmin(route.userGuid, request.user, users);
                               })
          .InTransaction(),
  };
  // Covers the whole list, reads included, so a route added above needs the same permission
  // without further code.
  for (auto& route : routes) route.Policy(host::Permission::UsersManage).Waits();
  return routes;
}

}  // namespace web::service
