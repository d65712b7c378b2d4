#pragma once

#include <array>
#include <string_view>

namespace web::host {

// Authentication schemes.
inline constexpr std::string_view kCookieScheme = "Cookies";
inline constexpr std::string_view kGameTicketScheme = "GameTicket";
inline constexpr std::string_view kApiKeyScheme = "ApiKey";

inline constexpr std::string_view kSessionCookieName = "quorvin_session";
// The cookie key's file inside the data folder.
inline constexpr std::string_view kSessionKeyFileName = "session-cookie.key";
inline constexpr std::string_view kGameTicketAudience = "gameserver-api";
inline constexpr std::string_view kGameTicketScope = "gameserver:connect";

// The 401 of an API route without a session says why the session the
// browser held is not accepted, so that the panel can say what ended it.
inline constexpr std::string_view kSessionEndedHeader = "X-Session-Ended";
namespace SessionEnded {
// No session cookie came: signed out (in another tab too) or the browser dropped it.
inline constexpr std::string_view Absent = "absent";
inline constexpr std::string_view Expired = "expired";
// Not sealed with this server's key (the key file was replaced) or damaged.
inline constexpr std::string_view Unreadable = "unreadable";
// The administrator account behind it was removed or disabled.
inline constexpr std::string_view Account = "account";
}  // namespace SessionEnded

// Authorization policies.
inline constexpr std::string_view kGameTicketPolicy = "GameTicketPolicy";
inline constexpr std::string_view kAnyAuthenticatedPolicy = "AnyAuthenticatedPolicy";

// Claims of the administrator session.
inline constexpr std::string_view kNameIdentifierClaimType =
    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier";
inline constexpr std::string_view kNameClaimType =
    "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name";
inline constexpr std::string_view kSubClaimType = "sub";
inline constexpr std::string_view kSecurityStampClaimType = "quorvin:security_stamp";
inline constexpr std::string_view kSuperuserClaimType = "quorvin:superuser";
inline constexpr std::string_view kPermissionClaimType = "quorvin:permission";
inline constexpr std::string_view kPictureClaimType = "picture";
inline constexpr std::string_view kAdminAuthenticationType = "oidc";

// The five permissions, in their fixed order (`Permission.All`).
namespace Permission {
inline constexpr std::string_view UsersManage = "users.manage";
inline constexpr std::string_view TerminalAccess = "terminal.access";
inline constexpr std::string_view DashboardAccess = "dashboard.access";
inline constexpr std::string_view PlayersManage = "players.manage";
inline constexpr std::string_view SettingsManage = "settings.manage";
inline constexpr std::array<std::string_view, 5> All{UsersManage, TerminalAccess, DashboardAccess,
                                                     PlayersManage, SettingsManage};
}  // namespace Permission

}  // namespace web::host
