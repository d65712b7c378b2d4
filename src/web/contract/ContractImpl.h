/*
 * Ties the contract's types to the platform's JSON serializer. The Boost.Describe lists name the
 * members of each record and enumeration; Write and Read turn the Settings into a naming and pass
 * the value or text on, and EnumMembers returns the serializer's table of names. A list is not
 * derived from its type, so a field added to a record must be added here too. A source that
 * includes this header then instantiates the templates for each type it serves.
 */
#pragma once

// Member lists of every record and enumeration of the contract, and the
// template bodies behind Contract.h. Included only by this folder's sources,
// which instantiate them; keeping the descriptions here keeps Boost.Describe
// out of every other translation unit.

#include <boost/describe.hpp>

#include "platform/json/Serializer.h"
#include "web/contract/Contract.h"

namespace web::contract {

// Only names are listed; the values come from the enumeration itself, so Nickname stays 3 wherever
// it stands here.
BOOST_DESCRIBE_ENUM(GamePlayerSort, LastJoinedAt, FirstSeenAt, JoinCount, Nickname)
BOOST_DESCRIBE_ENUM(SortDirection, Descending, Ascending)
BOOST_DESCRIBE_ENUM(PlayerAccessDenialReason, NotWhitelisted, Banned, ServerFull, PasswordRequired,
                    WrongPassword)
namespace SaveEndpoints {
// Boost.Describe finds a description through the type's own namespace, so this one has to stand
// inside SaveEndpoints.
BOOST_DESCRIBE_ENUM(FileType, WorldSave, PlayerSave)
}

// The first parentheses name the described bases, the second the type's own members.
// AuthMeResponse, for example, adds nothing of its own and takes all its members from
// UserIdentity.
BOOST_DESCRIBE_STRUCT(AdminSettingsResponse, (), (WhitelistEnforced))
BOOST_DESCRIBE_STRUCT(BanPlayerRequest, (), (Reason, ExpiresAt))
BOOST_DESCRIBE_STRUCT(GamePlayerResponse, (),
                      (Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount,
                       IsOnline, IsWhitelisted, IsBanned, IsAdmin))
BOOST_DESCRIBE_STRUCT(GamePlayersPagedResponse, (),
                      (Items, TotalCount, OnlineCount, WhitelistedCount, BannedCount))
BOOST_DESCRIBE_STRUCT(PlayersOnlineResponse, (), (Count))
BOOST_DESCRIBE_STRUCT(ServerStatusResponse, (), (UptimeSeconds, ServerName))
BOOST_DESCRIBE_STRUCT(UpdateSettingRequest, (), (Key, Value))
BOOST_DESCRIBE_STRUCT(WhitelistPlayerRequest, (), (Notes))

BOOST_DESCRIBE_STRUCT(UserIdentity, (),
                      (Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, Permissions))
BOOST_DESCRIBE_STRUCT(UserActivity, (), (CreatedAt, LastLoginAt))
BOOST_DESCRIBE_STRUCT(AuthMeResponse, (UserIdentity), ())
BOOST_DESCRIBE_STRUCT(UserResponse, (UserIdentity, UserActivity), ())
BOOST_DESCRIBE_STRUCT(SetupStatusResponse, (), (Initialized))
BOOST_DESCRIBE_STRUCT(VerifyPinRequest, (), (Pin))
BOOST_DESCRIBE_STRUCT(UpdatePermissionsRequest, (), (Permissions))
BOOST_DESCRIBE_STRUCT(UpdateSuperuserRequest, (), (IsSuperuser))
BOOST_DESCRIBE_STRUCT(IdTokenClaims, (), (Sub, Name, Picture))
BOOST_DESCRIBE_STRUCT(OidcTokenResponse, (),
                      (AccessToken, IdToken, TokenType, ExpiresIn, Error, ErrorDescription))

BOOST_DESCRIBE_STRUCT(GameConnectResponse, (), (Ticket))
BOOST_DESCRIBE_STRUCT(GameConnectForbiddenResponse, (), (reason))
BOOST_DESCRIBE_STRUCT(ModManifest::ModDependency, (), (UniqueId, MinimumVersion))
BOOST_DESCRIBE_STRUCT(ModManifest, (),
                      (UniqueId, Name, Version, Author, Link, Description, Dependencies))
BOOST_DESCRIBE_STRUCT(HashedManifest, (ModManifest), (Md5Hash))
BOOST_DESCRIBE_STRUCT(ModInfo, (), (LoaderVersion, Mods))

BOOST_DESCRIBE_STRUCT(Error, (), (Code))

inline platform::json::Naming NamingOf(Settings settings) {
  // Any value other than WebApi gives declared names: JoinCount becomes "joinCount" under WebApi
  // and stays "JoinCount" under Context.
  return settings == Settings::WebApi ? platform::json::Naming::CamelCase
                                      : platform::json::Naming::Declared;
}

// The general form; relay::LogEntry bypasses it through the specializations declared in
// Contract.h.
template <class T>
std::string Write(const T& value, Settings settings) {
  return platform::json::Write(value, NamingOf(settings));
}

// T appears only in the result, so callers have to name it, and it is passed on explicitly here.
template <class T>
ReadResult<T> Read(std::string_view json, Settings settings) {
  return platform::json::Read<T>(json, NamingOf(settings));
}

template <class E>
std::span<const platform::json::EnumName> EnumMembers() {
  return platform::json::detail::EnumNames<E>();
}

}  // namespace web::contract

// Explicit instantiation of both directions for one type.
#define WEB_CONTRACT_INSTANTIATE(...)                                               \
  template std::string web::contract::Write<__VA_ARGS__>(const __VA_ARGS__&,        \
                                                         web::contract::Settings);  \
  template web::contract::ReadResult<__VA_ARGS__> web::contract::Read<__VA_ARGS__>( \
      std::string_view, web::contract::Settings);
