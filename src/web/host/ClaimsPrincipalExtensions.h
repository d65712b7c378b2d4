#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/io/Guid.h"
#include "web/contract/UserRecords.h"
#include "web/db/UserEntity.h"

namespace web::host {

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
// The user's row as the API shows who they are, with their effective permissions.
web::contract::UserIdentity UserIdentityOf(const web::db::UserEntity& user,
                                           std::vector<std::string> permissions);
// Browsers drop a cookie over 4,096 bytes, and the whole session lives in one.
// The claims that come from the authority are therefore bounded: the name is
// cut (on a character boundary) to this many bytes, and a picture address
// longer than its bound is left out (the panel reads the avatar from the
// user's row, not from the session). With both at their bounds the cookie
// stays under the browsers' limit (the account tests measure it).
inline constexpr std::size_t kMaxSessionNameBytes = 256;
inline constexpr std::size_t kMaxSessionPictureBytes = 1024;
inline constexpr std::size_t kMaxSessionCookieBytes = 4096;

// The administrator identity of a user row (authentication type "oidc").
platform::http::ClaimsIdentity BuildClaimsIdentity(const web::db::UserEntity& user,
                                                   const std::vector<std::string>& permissions);

// From a game ticket: the first "sub" claim as a GUID, and the first "name" claim.
std::optional<platform::io::Guid> GetUserGuid(const platform::http::Request& request);
std::optional<std::string> GetUserName(const platform::http::Request& request);

}  // namespace web::host
