#pragma once

#include <string>
#include <string_view>

namespace web::contract {

// The body of an expected refusal: a stable code such as "Players.NotFound".
// Written as {"code":...} as a handler's result and {"Code":...} through the
// context's own settings (the 403 and 429 bodies).
struct Error {
  std::string Code;

  Error() = default;
  explicit Error(std::string_view code) : Code(code) {}

  // "Error { Code = Players.NotFound }".
  std::string ToString() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Every code the web API answers with, and the sign-in redirect codes.
namespace ErrorCodes {
inline constexpr std::string_view PlayersNotFound = "Players.NotFound";
inline constexpr std::string_view UsersCannotDeleteSelf = "Users.CannotDeleteSelf";
inline constexpr std::string_view UsersCannotDeleteSuperuser = "Users.CannotDeleteSuperuser";
inline constexpr std::string_view UsersCannotModifyOwnPermissions =
    "Users.CannotModifyOwnPermissions";
inline constexpr std::string_view UsersPermissionsRequired = "Users.PermissionsRequired";
inline constexpr std::string_view UsersInvalidPermissions = "Users.InvalidPermissions";
inline constexpr std::string_view UsersCannotModifySuperuserPermissions =
    "Users.CannotModifySuperuserPermissions";
inline constexpr std::string_view UsersRequiresSuperuser = "Users.RequiresSuperuser";
inline constexpr std::string_view UsersCannotModifyOwnSuperuser = "Users.CannotModifyOwnSuperuser";
inline constexpr std::string_view SetupAlreadyInitialized = "Setup.AlreadyInitialized";
inline constexpr std::string_view SetupInvalidPin = "Setup.InvalidPin";
inline constexpr std::string_view SetupLocked = "Setup.Locked";
inline constexpr std::string_view SaveInvalidFileType = "Save.InvalidFileType";
inline constexpr std::string_view SettingsKeyRequired = "Settings.KeyRequired";
inline constexpr std::string_view SettingsValueRequired = "Settings.ValueRequired";
inline constexpr std::string_view SettingsUnknownKey = "Settings.UnknownKey";
inline constexpr std::string_view SettingsInvalidValue = "Settings.InvalidValue";
inline constexpr std::string_view RateLimitExceeded = "RateLimit.Exceeded";
// Every handler was busy and the queue full: try again after "Retry-After".
inline constexpr std::string_view ServerBusy = "Server.Busy";
// The change is in force, but the disk did not confirm it: it may not survive a
// power loss or a crash of the machine.
inline constexpr std::string_view ServerNotDurable = "Server.NotDurable";
// Nothing of the write was stored: the server's disk is full.
inline constexpr std::string_view ServerDiskFull = "Server.DiskFull";
// Nothing of the write was stored: the disk refused it (an I/O error, a file-size limit).
inline constexpr std::string_view ServerWriteFailed = "Server.WriteFailed";
// The server could not read what the request needs (an I/O error, a database it cannot open,
// such as when it has no file descriptor left): try again later.
inline constexpr std::string_view ServerReadFailed = "Server.ReadFailed";

// Carried in the sign-in callback's redirect "/login?error=...", never in a body.
inline constexpr std::string_view AuthMissingParams = "Auth.MissingParams";
inline constexpr std::string_view AuthInvalidState = "Auth.InvalidState";
inline constexpr std::string_view AuthTokenExchangeFailed = "Auth.TokenExchangeFailed";
inline constexpr std::string_view AuthInvalidIdToken = "Auth.InvalidIdToken";
inline constexpr std::string_view AuthUserNotFound = "Auth.UserNotFound";
inline constexpr std::string_view AuthAccountDisabled = "Auth.AccountDisabled";
// Sent by the login itself: the server holds no configuration of the authority.
inline constexpr std::string_view AuthProviderUnavailable = "Auth.ProviderUnavailable";
}  // namespace ErrorCodes

}  // namespace web::contract
