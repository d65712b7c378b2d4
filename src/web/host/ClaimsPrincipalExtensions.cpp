/*
 * Translates between user rows and claims. BuildClaimsIdentity writes a row into the claims of an
 * administrator's session, and GetUserId, GetPermissions and IsSuperuser read such claims back, so
 * the claim types and the "true" value must stay the same on both sides. EffectivePermissions
 * expands a superuser's permissions for the session and for the API's view alike. GetUserGuid and
 * GetUserName read the request's principal by the plain "sub" and "name" types.
 */
#include "web/host/ClaimsPrincipalExtensions.h"

#include <charconv>

#include "platform/http/Headers.h"
#include "web/host/AuthNames.h"

namespace web::host {
using platform::http::Claim;
using platform::http::ClaimsIdentity;
using platform::http::ClaimsPrincipal;

namespace {

// At most `limit` bytes of UTF-8 text, never ending inside a character.
std::string CutUtf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back until the first dropped
  // byte starts one. With a limit of 256 and a two-byte character at bytes 255 and 256, end goes
  // from 256 to 255 and the whole character is left out. text[end] is in range at the start
  // because shorter text has already returned.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::optional<std::int64_t> GetUserId(const ClaimsPrincipal& principal) {
  const Claim* claim = principal.FindFirst(kNameIdentifierClaimType);
  if (claim == nullptr) return std::nullopt;
  auto text = platform::http::TrimWhitespace(claim->value);
  // from_chars reads a minus sign but not a plus, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be one number: "12" gives 12, while "12a" leaves p short of end and gives
  // none, as does a value too large for 64 bits.
  if (text.empty() || ec != std::errc{} || p != end) return std::nullopt;
  return value;
}

std::vector<std::string> GetPermissions(const ClaimsPrincipal& principal) {
  std::vector<std::string> out;
  for (const Claim* c : principal.FindAll(kPermissionClaimType)) out.push_back(c->value);
  return out;
}

bool IsSuperuser(const ClaimsPrincipal& principal) {
  return principal.HasClaim([](const Claim& c) {
    return platform::http::EqualsIgnoreCase(c.type, kSuperuserClaimType) && c.value == "true";
  });
}

std::vector<std::string> EffectivePermissions(const web::db::UserEntity& user,
                                              std::vector<std::string> permissions) {
  // A superuser's own list is ignored, not merged, so a permission missing from it is still
  // granted.
  if (!user.IsSuperuser) return permissions;
  return {Permission::All.begin(), Permission::All.end()};
}

web::contract::UserIdentity UserIdentityOf(const web::db::UserEntity& user,
                                           std::vector<std::string> permissions) {
  web::contract::UserIdentity identity;
  identity.Id = user.Id;
  identity.SubjectId = user.SubjectId;
  identity.Username = user.Username;
  identity.AvatarUrl = user.AvatarUrl;
  identity.IsActive = user.IsActive;
  identity.IsSuperuser = user.IsSuperuser;
  identity.Permissions = EffectivePermissions(user, std::move(permissions));
  return identity;
}

ClaimsIdentity BuildClaimsIdentity(const web::db::UserEntity& user,
                                   const std::vector<std::string>& permissions) {
  ClaimsIdentity identity(std::string(kAdminAuthenticationType), {}, std::string(kNameClaimType));
  identity.AddClaim({std::string(kNameIdentifierClaimType), std::to_string(user.Id)});
  identity.AddClaim({std::string(kSubClaimType), user.SubjectId});
  // Only the claim is shortened; UserIdentityOf still shows the full name from the row.
  identity.AddClaim({std::string(kNameClaimType), CutUtf8(user.Username, kMaxSessionNameBytes)});
  identity.AddClaim({std::string(kSecurityStampClaimType), user.SecurityStamp});
  if (user.IsSuperuser) identity.AddClaim({std::string(kSuperuserClaimType), "true"});
  // A superuser gets the permission claims beside the superuser claim, so GetPermissions on the
  // session lists them without a special case.
  for (const auto& p : EffectivePermissions(user, permissions))
    identity.AddClaim({std::string(kPermissionClaimType), p});
  // A picture address over the bound is left out whole, since a cut one would no longer lead to
  // the picture.
  if (user.AvatarUrl && user.AvatarUrl->size() <= kMaxSessionPictureBytes)
    identity.AddClaim({std::string(kPictureClaimType), *user.AvatarUrl});
  return identity;
}

std::optional<platform::io::Guid> GetUserGuid(const platform::http::Request& request) {
  const Claim* claim = request.user.FindFirst("sub");
  if (claim == nullptr) return std::nullopt;
  // A missing claim and a value that is no GUID look the same to the callers that key limits by
  // user, which then use the source address alone.
  return platform::io::Guid::TryParse(claim->value);
}

std::optional<std::string> GetUserName(const platform::http::Request& request) {
  const Claim* claim = request.user.FindFirst("name");
  if (claim == nullptr) return std::nullopt;
  return claim->value;
}

}  // namespace web::host
