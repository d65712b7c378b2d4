#pragma once

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Response.h"
#include "platform/io/Guid.h"
#include "web/contract/UserRecords.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserRepository.h"
#include "web/routing/Route.h"

namespace web::service {

// The handlers of the "/api/users" routes. Every guard runs before any write;
// the changing routes run inside the caller's transaction, and each change of
// a user's rights renews that user's security stamp so live sessions follow.
class UserAdministrationService {
 public:
  using Guid = platform::io::Guid;
  using Principal = platform::http::ClaimsPrincipal;
  using Response = platform::http::Response;

  static Response ListUsers(web::db::IUserRepository& users,
                            web::db::IPermissionRepository& permissions);
  static Response GetUser(const Guid& userGuid, web::db::IUserRepository& users,
                          web::db::IPermissionRepository& permissions);
  static Response DeleteUser(const Guid& userGuid, const Principal& caller,
                             web::db::IUserRepository& users);
  static Response UpdatePermissions(const Guid& userGuid, const Principal& caller,
                                    const web::contract::UpdatePermissionsRequest& request,
                                    web::db::IUserRepository& users,
                                    web::db::IPermissionRepository& permissions);
  static Response UpdateSuperuser(const Guid& userGuid, const Principal& caller,
                                  const web::contract::UpdateSuperuserRequest& request,
                                  web::db::IUserRepository& users);
  static Response GrantAdmin(const Guid& userGuid, const Principal& caller,
                             web::db::IUserRepository& users,
                             web::db::IGamePlayerRepository& gamePlayers,
                             web::db::IPermissionRepository& permissions);
  static Response RevokeAdmin(const Guid& userGuid, const Principal& caller,
                              web::db::IUserRepository& users);

  // The record of a user row and its stored names (all five for a superuser).
  static web::contract::UserResponse FromEntity(const web::db::UserEntity& user,
                                                std::vector<std::string> permissions);
};

// The "/api/users" routes.
std::vector<web::routing::Route> UsersRoutes();

}  // namespace web::service
