/*
 * Exercises the user administration operations by calling them directly on a test database,
 * without an HTTP server. The fixture stores two superusers and one user with stored permissions,
 * then builds caller principals from those rows. Tests pass a caller, a target Guid and the
 * repositories to an operation, then check the returned status and body as well as what the
 * repositories read back. Refusals are checked in one table that compares the stored state before
 * and after each call, while accepted changes have tests of their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SetupTestDatabase.h"
#include "web/contract/Contract.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserRepository.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/service/UserAdministrationService.h"

namespace web::service {
namespace {

using platform::http::ClaimsPrincipal;
using platform::http::Response;
using platform::io::Guid;
using testing::SignInTestDatabase;
using Admin = UserAdministrationService;
using Names = std::vector<std::string>;

// The text must be a well-formed Guid, because the parse result is dereferenced without a check.
Guid G(const char* text) { return *Guid::TryParse(text); }

const Guid kOwner = G("11111111-1111-4111-8111-111111111111");
const Guid kModerator = G("22222222-2222-4222-8222-222222222222");
// A second superuser lets the owner aim at a superuser without meeting the rules about one's own
// account first.
const Guid kOtherSuper = G("33333333-3333-4333-8333-333333333333");
// Has no user row at first; the grant test registers it as a game player, and granting then
// creates the user.
const Guid kPlayer = G("44444444-4444-4444-8444-444444444444");
// Never stored by the fixture, so it stands for the unknown user in the 404 cases.
const Guid kNobody = G("55555555-5555-4555-8555-555555555555");

class UserAdminTest : public ::testing::Test {
 public:
  UserAdminTest() {
    users.InsertAsync(kOwner.ToString(), "Owner", std::nullopt, true);
    const auto moderatorId =
        users.InsertAsync(kModerator.ToString(), "Moderator", std::nullopt, false);
    // Stored in reverse alphabetical order on purpose of the listing check, which expects
    // players.manage before users.manage.
    permissions.SetPermissionsAsync(moderatorId, {"users.manage", "players.manage"});
    users.InsertAsync(kOtherSuper.ToString(), "Second", std::nullopt, true);
    // Principals are built last because Signed reads the stored row and permissions; before the
    // inserts there would be no row to dereference.
    owner = Signed(kOwner);
    moderator = Signed(kModerator);
  }

  // Builds the caller from what the database holds at the time of the call, so the user must exist
  // and its permissions must already be set.
  ClaimsPrincipal Signed(const Guid& guid) {
    const auto user = *users.GetBySubjectIdAsync(guid.ToString());
    return ClaimsPrincipal(
        host::BuildClaimsIdentity(user, permissions.GetPermissionsAsync(user.Id)));
  }

  // Needs an existing row, like StampOf below, since the lookup result is dereferenced unchecked.
  std::int64_t IdOf(const Guid& guid) { return users.GetBySubjectIdAsync(guid.ToString())->Id; }
  std::string StampOf(const Guid& guid) { return *users.GetSecurityStampAsync(IdOf(guid)); }

  // Everything a refused request must leave alone.
  struct Snapshot {
    std::vector<web::db::UserEntity> users;
    std::map<std::int64_t, Names> permissions;
    // The defaulted comparison covers both members, so a changed user row or a changed permission
    // list makes two snapshots differ.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot Take() { return {users.GetAllAsync(), permissions.GetAllPermissionsGroupedAsync()}; }

  // Declaration order matters here: members are built top to bottom and destroyed in reverse, so
  // the database and the unit of work exist before the repositories that are given them and go
  // away after them.
  SignInTestDatabase database;
  std::unique_ptr<web::db::UnitOfWork> unitOfWork = database.Open();
  web::db::UserRepository users{*unitOfWork};
  web::db::PermissionRepository permissions{*unitOfWork};
  web::db::GamePlayerRepository gamePlayers{*unitOfWork};
  ClaimsPrincipal owner;
  ClaimsPrincipal moderator;
};

// Uses EXPECT because gtest's ASSERT macros need a void function. On a failed read it returns an
// empty list, so the caller's size check stops the test before it indexes.
std::vector<web::contract::UserResponse> ReadList(const Response& response) {
  auto read = web::contract::Read<std::vector<web::contract::UserResponse>>(
      response.body, web::contract::Settings::WebApi);
  EXPECT_TRUE(read.Ok());
  return read.value ? *read.value : std::vector<web::contract::UserResponse>{};
}

TEST_F(UserAdminTest, ListingShowsSuperusersWithAllFivePermissions) {
  const auto response = Admin::ListUsers(users, permissions);
  ASSERT_EQ(response.status, 200);
  const auto list = ReadList(response);
  ASSERT_EQ(list.size(), 3u);
  // The two superusers have no stored permissions here, so the full list expected for them must
  // come from the flag rather than from rows.
  const Names all(host::Permission::All.begin(), host::Permission::All.end());
  EXPECT_EQ(list[0].SubjectId, kOwner.ToString());
  EXPECT_EQ(list[0].Permissions, all);
  EXPECT_EQ(list[1].Permissions, (Names{"players.manage", "users.manage"}));
  EXPECT_EQ(list[2].Permissions, all);
  // The first letter is left out so that the search catches both securityStamp and SecurityStamp.
  EXPECT_EQ(response.body.find("ecurityStamp"), std::string::npos);
}

TEST_F(UserAdminTest, ReadingAnUnknownUserIs404WithoutBody) {
  const auto missing = Admin::GetUser(kNobody, users, permissions);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  const auto found = Admin::GetUser(kModerator, users, permissions);
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("\"username\":\"Moderator\""), std::string::npos) << found.body;
}

// All cases share one database. That works because a refusal writes nothing, so no case can
// disturb the next, and the snapshot is retaken for each one.
TEST_F(UserAdminTest, GuardsRefuseBeforeAnyWrite) {
  using web::contract::UpdatePermissionsRequest;
  using web::contract::UpdateSuperuserRequest;
  struct Case {
    const char* name;
    std::function<Response(UserAdminTest&)> call;
    int status;
    std::string body;
  };
  // Differs from the valid users.manage only in letter case, which shows that names are matched
  // exactly.
  const auto invalid = UpdatePermissionsRequest{Names{"Users.Manage"}};
  const Case cases[] = {
      {"delete self", [](auto& t) { return Admin::DeleteUser(kOwner, t.owner, t.users); }, 400,
       R"({"code":"Users.CannotDeleteSelf"})"},
      {"delete superuser", [](auto& t) { return Admin::DeleteUser(kOtherSuper, t.owner, t.users); },
       400, R"({"code":"Users.CannotDeleteSuperuser"})"},
      {"delete unknown", [](auto& t) { return Admin::DeleteUser(kNobody, t.owner, t.users); }, 404,
       ""},
      {"revoke self", [](auto& t) { return Admin::RevokeAdmin(kModerator, t.moderator, t.users); },
       400, R"({"code":"Users.CannotDeleteSelf"})"},
      {"revoke superuser",
       [](auto& t) { return Admin::RevokeAdmin(kOtherSuper, t.owner, t.users); }, 400,
       R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"revoke unknown", [](auto& t) { return Admin::RevokeAdmin(kNobody, t.owner, t.users); }, 404,
       ""},
      {"own permissions, even when invalid",
       [&](auto& t) {
         // Breaks two rules at once, own account and invalid name; the expected code shows that
         // the own-account check comes first.
         return Admin::UpdatePermissions(kModerator, t.moderator, invalid, t.users, t.permissions);
       },
       400, R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"permissions absent",
       [](auto& t) {
         // The empty braces leave the list absent, which is refused. A present but empty list is
         // different: it is valid and clears the permissions.
         return Admin::UpdatePermissions(kModerator, t.owner, {}, t.users, t.permissions);
       },
       400, R"({"code":"Users.PermissionsRequired"})"},
      {"permission name in the wrong case",
       [&](auto& t) {
         return Admin::UpdatePermissions(kModerator, t.owner, invalid, t.users, t.permissions);
       },
       400, R"({"code":"Users.InvalidPermissions"})"},
      {"permissions of an unknown user",
       [](auto& t) {
         // An empty list passes validation, so the request gets as far as the user lookup and ends
         // in 404.
         return Admin::UpdatePermissions(kNobody, t.owner, {Names{}}, t.users, t.permissions);
       },
       404, ""},
      {"permissions of a superuser",
       [](auto& t) {
         return Admin::UpdatePermissions(kOtherSuper, t.owner, {Names{}}, t.users, t.permissions);
       },
       400, R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"superuser flag by a non-superuser, own account",
       [](auto& t) {
         // The moderator is neither a superuser nor someone else, and the 403 shows that the
         // superuser check wins over the own-account check. This body spells its key Code with a
         // capital, unlike the 400 bodies.
         return Admin::UpdateSuperuser(kModerator, t.moderator, UpdateSuperuserRequest{true},
                                       t.users);
       },
       403, R"({"Code":"Users.RequiresSuperuser"})"},
      {"own superuser flag",
       [](auto& t) {
         return Admin::UpdateSuperuser(kOwner, t.owner, UpdateSuperuserRequest{false}, t.users);
       },
       400, R"({"code":"Users.CannotModifyOwnSuperuser"})"},
      {"superuser flag of an unknown user",
       [](auto& t) {
         return Admin::UpdateSuperuser(kNobody, t.owner, UpdateSuperuserRequest{true}, t.users);
       },
       404, ""},
      {"grant self",
       [](auto& t) {
         return Admin::GrantAdmin(kModerator, t.moderator, t.users, t.gamePlayers, t.permissions);
       },
       400, R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"grant to a superuser",
       [](auto& t) {
         return Admin::GrantAdmin(kOtherSuper, t.owner, t.users, t.gamePlayers, t.permissions);
       },
       400, R"({"code":"Users.CannotModifySuperuserPermissions"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Take();
    const auto response = c.call(*this);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(Take(), before);
  }
}

// The new list replaces the old one instead of being merged: players.manage and users.manage are
// gone afterwards, and the two new names read back in sorted order.
TEST_F(UserAdminTest, ReplacingPermissionsRenewsTheStamp) {
  const auto stamp = StampOf(kModerator);
  auto response = Admin::UpdatePermissions(
      kModerator, owner, {Names{"terminal.access", "settings.manage"}}, users, permissions);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(permissions.GetPermissionsAsync(IdOf(kModerator)),
            (Names{"settings.manage", "terminal.access"}));
  EXPECT_NE(StampOf(kModerator), stamp);

  response = Admin::UpdatePermissions(kModerator, owner, {Names{}}, users, permissions);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(permissions.GetPermissionsAsync(IdOf(kModerator)).empty());
}

TEST_F(UserAdminTest, SuperuserFlagChangesOnlyWhenDifferent) {
  const auto stamp = StampOf(kOtherSuper);
  // The flag is already true, so the call succeeds without renewing the stamp.
  EXPECT_EQ(Admin::UpdateSuperuser(kOtherSuper, owner, {true}, users).status, 200);
  EXPECT_EQ(StampOf(kOtherSuper), stamp);

  // Written through the repository because the service refuses to change a superuser's
  // permissions. The rows must survive the demotion and become the user's permissions again.
  permissions.SetPermissionsAsync(IdOf(kOtherSuper), {"dashboard.access"});
  EXPECT_EQ(Admin::UpdateSuperuser(kOtherSuper, owner, {false}, users).status, 200);
  EXPECT_NE(StampOf(kOtherSuper), stamp);
  const auto user = *users.GetBySubjectIdAsync(kOtherSuper.ToString());
  EXPECT_FALSE(user.IsSuperuser);
  EXPECT_EQ(permissions.GetPermissionsAsync(user.Id), Names{"dashboard.access"});
}

// Granting to someone without a user row creates one, taking name and avatar from the game player
// record.
TEST_F(UserAdminTest, GrantingAdminCreatesPlaceholdersNamedAfterThePlayer) {
  gamePlayers.RegisterSeenAsync(kPlayer.ToString(), "Wanderer", "https://img.example/a.png");
  ASSERT_EQ(Admin::GrantAdmin(kPlayer, owner, users, gamePlayers, permissions).status, 200);
  const auto player = *users.GetBySubjectIdAsync(kPlayer.ToString());
  EXPECT_EQ(player.Username, "Wanderer");
  EXPECT_EQ(player.AvatarUrl, "https://img.example/a.png");
  EXPECT_FALSE(player.IsSuperuser);
  EXPECT_EQ(permissions.GetPermissionsAsync(player.Id), Names{"users.manage"});

  // No game player record exists for this Guid, so the username falls back to the Guid's own text.
  ASSERT_EQ(Admin::GrantAdmin(kNobody, owner, users, gamePlayers, permissions).status, 200);
  EXPECT_EQ(users.GetBySubjectIdAsync(kNobody.ToString())->Username, kNobody.ToString());

  // Granting again keeps one row and still renews the stamp.
  const auto stamp = StampOf(kModerator);
  ASSERT_EQ(Admin::GrantAdmin(kModerator, owner, users, gamePlayers, permissions).status, 200);
  EXPECT_EQ(permissions.GetPermissionsAsync(IdOf(kModerator)),
            (Names{"players.manage", "users.manage"}));
  EXPECT_NE(StampOf(kModerator), stamp);
}

TEST_F(UserAdminTest, RevokingAndDeletingRemoveTheWholeUser) {
  // Revoking removes the user row itself, not just the permissions, hence the 404 on the next
  // read.
  EXPECT_EQ(Admin::RevokeAdmin(kModerator, owner, users).status, 204);
  EXPECT_EQ(Admin::GetUser(kModerator, users, permissions).status, 404);
  // The moderator was the only user with stored permissions, so an empty map proves that its rows
  // went with it.
  EXPECT_TRUE(permissions.GetAllPermissionsGroupedAsync().empty());

  ASSERT_EQ(Admin::GrantAdmin(kPlayer, owner, users, gamePlayers, permissions).status, 200);
  EXPECT_EQ(Admin::DeleteUser(kPlayer, owner, users).status, 204);
  EXPECT_EQ(Admin::GetUser(kPlayer, users, permissions).status, 404);
}

}  // namespace
}  // namespace web::service
