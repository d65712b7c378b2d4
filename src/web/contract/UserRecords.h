#pragma once

// Bodies of sign-in, first-run setup and user administration, and the two
// answers of the single-sign-on authority read during sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/DateTime.h"
#include "platform/json/Naming.h"

namespace web::contract {

using platform::json::DateTime;

// Who a user is and what they may do.
struct UserIdentity {
  std::int64_t Id = 0;
  std::string SubjectId;
  std::string Username;
  std::optional<std::string> AvatarUrl;
  bool IsActive = false;
  bool IsSuperuser = false;
  std::vector<std::string> Permissions;
  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

// When an account was made and last signed in.
struct UserActivity {
  DateTime CreatedAt;
  // DateTime::MinValue() for an account that has never signed in.
  DateTime LastLoginAt;
  friend bool operator==(const UserActivity&, const UserActivity&) = default;
};

// The signed-in user.
struct AuthMeResponse : UserIdentity {
  friend bool operator==(const AuthMeResponse&, const AuthMeResponse&) = default;
};

// One user of the administration's list. Bases rather than own members keep the written order
// (a record's own members come before its bases'): identity, then activity.
struct UserResponse : UserIdentity, UserActivity {
  friend bool operator==(const UserResponse&, const UserResponse&) = default;
};

struct SetupStatusResponse {
  bool Initialized = false;
  friend bool operator==(const SetupStatusResponse&, const SetupStatusResponse&) = default;
};

// No value when the body leaves "pin" out or sends null.
struct VerifyPinRequest {
  std::optional<std::string> Pin;
  friend bool operator==(const VerifyPinRequest&, const VerifyPinRequest&) = default;
};

// No value (absent or null) and an empty list are different requests.
struct UpdatePermissionsRequest {
  std::optional<std::vector<std::string>> Permissions;
  friend bool operator==(const UpdatePermissionsRequest&,
                         const UpdatePermissionsRequest&) = default;
};

struct UpdateSuperuserRequest {
  bool IsSuperuser = false;
  friend bool operator==(const UpdateSuperuserRequest&, const UpdateSuperuserRequest&) = default;
};

// Claims of the ID token's payload; other claims are skipped.
struct IdTokenClaims {
  std::optional<std::string> Sub;
  std::optional<std::string> Name;
  std::optional<std::string> Picture;

  static constexpr platform::json::NameOverride JsonNames[] = {
      {"Sub", "sub"}, {"Name", "name"}, {"Picture", "picture"}};
  friend bool operator==(const IdTokenClaims&, const IdTokenClaims&) = default;
};

// The authority's answer to the token request.
struct OidcTokenResponse {
  std::optional<std::string> AccessToken;
  std::optional<std::string> IdToken;
  std::optional<std::string> TokenType;
  std::optional<std::int32_t> ExpiresIn;
  std::optional<std::string> Error;
  std::optional<std::string> ErrorDescription;

  static constexpr platform::json::NameOverride JsonNames[] = {
      {"AccessToken", "access_token"},
      {"IdToken", "id_token"},
      {"TokenType", "token_type"},
      {"ExpiresIn", "expires_in"},
      {"Error", "error"},
      {"ErrorDescription", "error_description"}};
  friend bool operator==(const OidcTokenResponse&, const OidcTokenResponse&) = default;
};

}  // namespace web::contract
