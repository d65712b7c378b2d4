#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/io/Guid.h"
#include "web/db/UserEntity.h"

namespace web::service {

// The administrator's row id: the first name-identifier claim as a signed
// decimal (blanks and a sign allowed); none when missing or unreadable.
std::optional<std::int64_t> GetUserId(const platform::http::ClaimsPrincipal& principal);
// Every "quorvin:permission" value, in claim order.
std::vector<std::string> GetPermissions(const platform::http::ClaimsPrincipal& principal);
// A "quorvin:superuser" claim (type ignoring case) whose value is exactly "true".
bool IsSuperuser(const platform::http::ClaimsPrincipal& principal);
// For a superuser all five names in their order, else `permissions` itself.
std::vector<std::string> EffectivePermissions(const web::db::UserEntity& user,
                                              std::vector<std::string> permissions);
// The administrator identity of a user row (authentication type "oidc").
platform::http::ClaimsIdentity BuildClaimsIdentity(const web::db::UserEntity& user,
                                                   const std::vector<std::string>& permissions);

// From a game ticket: the first "sub" claim as a GUID, and the first "name" claim.
std::optional<platform::io::Guid> GetUserGuid(const platform::http::Request& request);
std::optional<std::string> GetUserName(const platform::http::Request& request);

}  // namespace web::service
