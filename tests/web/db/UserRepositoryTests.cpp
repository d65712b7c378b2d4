/*
 * Exercises users and their permissions against a real migrated file. Both repositories share the
 * fixture's one unit of work, so a row written through one is visible to the other, as when
 * deleting a user removes its permissions. Where the stored form matters, db.Cli reads the file
 * directly instead of trusting the mapping back. Several tests check who counts as an admin: a
 * superuser, or a holder of users.manage.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestDatabase.h"
#include "platform/io/Guid.h"
#include "web/db/PermissionRepository.h"
#include "web/db/PermissionRow.h"
#include "web/db/UserRepository.h"

namespace web::db {
namespace {

std::string NewSubject() { return platform::io::Guid::NewGuid().ToString(); }

std::string Upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class UserRepositoryTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the repositories go before the
  // unit of work they refer to, and that goes before the file.
  testing::TestDatabase db;
  UnitOfWork uow{db.Settings()};
  UserRepository users{uow};
  PermissionRepository permissions{uow};
};

TEST_F(UserRepositoryTest, InsertAndReadBackWithTheColumnDefaults) {
  auto subject = NewSubject();
  auto id = users.InsertAsync(subject, "Alice", std::nullopt, true);
  EXPECT_EQ(id, 1);
  auto user = users.GetByIdAsync(id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->SubjectId, subject);
  EXPECT_EQ(user->Username, "Alice");
  EXPECT_FALSE(user->AvatarUrl);
  EXPECT_TRUE(user->IsActive);
  EXPECT_TRUE(user->IsSuperuser);
  EXPECT_EQ(user->SecurityStamp.size(), 32u);
  // Equal to its own uppercase form, so the stamp has no lowercase letters.
  EXPECT_EQ(user->SecurityStamp, Upper(user->SecurityStamp));
  EXPECT_EQ(user->CreatedAt, user->LastLoginAt);
  // Compares whole entities, so both lookups must map every compared member alike.
  EXPECT_EQ(users.GetBySubjectIdAsync(subject), user);
  // A length of 19 is the form "2026-01-02 03:04:05" without a fraction.
  EXPECT_EQ(db.Cli("SELECT SubjectId, IsSuperuser, IsActive, length(CreatedAt) FROM Users"),
            subject + "|1|1|19");
  // A subject can be stored only once; the second insert fails instead of updating the first.
  EXPECT_THROW(users.InsertAsync(subject, "Again", std::nullopt, false), SQLite::Exception);
}

// A placeholder is a user row made before the person has signed in. The minimum time marks that
// state, and the first UpdateLoginAsync, which finds the row by subject, replaces it.
TEST_F(UserRepositoryTest, PlaceholderHasTheMinimumLoginUntilItSignsIn) {
  auto subject = NewSubject();
  auto id = users.InsertPlaceholderAsync(subject, "Bob", std::string("https://a/b.png"));
  EXPECT_EQ(db.Cli("SELECT LastLoginAt, IsSuperuser FROM Users"), "0001-01-01 00:00:00|0");
  EXPECT_EQ(users.GetByIdAsync(id)->LastLoginAt, MinDbTime());

  users.UpdateLoginAsync(subject, "Bobby", std::nullopt);
  auto user = users.GetByIdAsync(id);
  EXPECT_EQ(user->Username, "Bobby");
  EXPECT_FALSE(user->AvatarUrl);  // none overwrites
  EXPECT_GT(user->LastLoginAt, MinDbTime());
  users.UpdateLoginAsync(NewSubject(), "nobody", std::nullopt);  // no row, no change
  EXPECT_EQ(users.GetAllAsync().size(), 1u);
}

TEST_F(UserRepositoryTest, GetAllIsOrderedById) {
  for (int i = 0; i < 3; ++i)
    users.InsertAsync(NewSubject(), "u" + std::to_string(i), std::nullopt, false);
  auto all = users.GetAllAsync();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Id, 1);
  EXPECT_EQ(all[2].Username, "u2");
}

// The result tells whether a row was deleted: false for a superuser, for an id already deleted and
// for one that never existed. The permission goes with its user through the foreign key, which
// works only while enforcement is on for the connection.
TEST_F(UserRepositoryTest, DeleteRefusesSuperusersAndCascades) {
  auto super = users.InsertAsync(NewSubject(), "root", std::nullopt, true);
  auto plain = users.InsertAsync(NewSubject(), "plain", std::nullopt, false);
  permissions.AddPermissionAsync(plain, "players.manage");
  EXPECT_FALSE(users.DeleteAsync(super));
  EXPECT_TRUE(users.GetByIdAsync(super));
  EXPECT_TRUE(users.DeleteAsync(plain));
  EXPECT_FALSE(users.DeleteAsync(plain));
  EXPECT_FALSE(users.DeleteAsync(999));
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM UserPermissions"), "0");
  EXPECT_FALSE(users.GetSecurityStampAsync(plain));
}

TEST_F(UserRepositoryTest, SecurityStampAndSuperuserUpdates) {
  auto id = users.InsertAsync(NewSubject(), "x", std::nullopt, false);
  auto before = users.GetSecurityStampAsync(id);
  ASSERT_TRUE(before);
  users.UpdateSecurityStampAsync(id);
  auto after = users.GetSecurityStampAsync(id);
  // Both sides are optionals, so this would also pass if the second read gave nothing; the size
  // check that follows relies on a value.
  EXPECT_NE(before, after);
  EXPECT_EQ(after->size(), 32u);
  users.UpdateSuperuserAsync(id, true);
  EXPECT_TRUE(users.GetByIdAsync(id)->IsSuperuser);
  // The flag is stored as 1 or 0, not as text.
  EXPECT_EQ(db.Cli("SELECT IsSuperuser FROM Users"), "1");
  users.UpdateSuperuserAsync(id, false);
  EXPECT_EQ(db.Cli("SELECT IsSuperuser FROM Users"), "0");
}

TEST_F(UserRepositoryTest, AdminSubjectIdsMatchExactlyAndOnlyAdmins) {
  auto super = NewSubject(), manager = NewSubject(), player = NewSubject(), unknown = NewSubject();
  users.InsertAsync(super, "s", std::nullopt, true);
  auto managerId = users.InsertAsync(manager, "m", std::nullopt, false);
  auto playerId = users.InsertAsync(player, "p", std::nullopt, false);
  permissions.AddPermissionAsync(managerId, "users.manage");
  permissions.AddPermissionAsync(playerId, "players.manage");

  EXPECT_TRUE(users.GetAdminSubjectIdsAsync({}).empty());
  // super is passed twice but appears once, since the result is a set. player is left out because
  // players.manage does not make an admin, and unknown has no row.
  EXPECT_EQ(users.GetAdminSubjectIdsAsync({super, manager, player, unknown, super}),
            (std::set<std::string>{super, manager}));
  // Subject ids compare by exact case, so the uppercase forms of two real admins match nobody.
  EXPECT_TRUE(users.GetAdminSubjectIdsAsync({Upper(super), Upper(manager)}).empty());
}

// One database goes through each state in turn: no users, a user with another permission,
// users.manage granted, all permissions cleared, and finally a superuser who holds no permission
// at all.
TEST_F(UserRepositoryTest, HasAnyAdminFollowsSuperusersAndUsersManage) {
  EXPECT_FALSE(permissions.HasAnyAdminAsync());
  auto id = users.InsertAsync(NewSubject(), "p", std::nullopt, false);
  permissions.AddPermissionAsync(id, "players.manage");
  EXPECT_FALSE(permissions.HasAnyAdminAsync());
  permissions.AddPermissionAsync(id, "users.manage");
  EXPECT_TRUE(permissions.HasAnyAdminAsync());
  permissions.SetPermissionsAsync(id, {});
  EXPECT_FALSE(permissions.HasAnyAdminAsync());
  users.InsertAsync(NewSubject(), "root", std::nullopt, true);
  EXPECT_TRUE(permissions.HasAnyAdminAsync());
}

TEST_F(UserRepositoryTest, PermissionsAreReplacedAddedOnceAndGrouped) {
  auto a = users.InsertAsync(NewSubject(), "a", std::nullopt, false);
  auto b = users.InsertAsync(NewSubject(), "b", std::nullopt, false);
  users.InsertAsync(NewSubject(), "c", std::nullopt, false);

  permissions.SetPermissionsAsync(a, {"players.manage", "terminal.access"});
  permissions.AddPermissionAsync(b, "dashboard.access");
  // Adding a permission the user already holds changes nothing and raises no error.
  permissions.AddPermissionAsync(b, "dashboard.access");
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM UserPermissions WHERE UserId = " + std::to_string(b)),
            "1");

  auto grouped = permissions.GetAllPermissionsGroupedAsync();
  ASSERT_EQ(grouped.size(), 2u);  // users without permissions are absent
  auto names = grouped[a];
  // Sorted before comparing so that the test does not depend on the order in which permissions
  // come back.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"players.manage", "terminal.access"}));
  EXPECT_EQ(grouped[b], std::vector<std::string>{"dashboard.access"});

  // A duplicate in the request is stored once instead of failing on the key.
  permissions.SetPermissionsAsync(a, {"settings.manage", "users.manage", "settings.manage"});
  // The earlier players.manage and terminal.access must be gone, since setting replaces the whole
  // list and does not add to it.
  auto replaced = permissions.GetPermissionsAsync(a);
  std::sort(replaced.begin(), replaced.end());
  EXPECT_EQ(replaced, (std::vector<std::string>{"settings.manage", "users.manage"}));

  // An empty list is a valid replacement and removes every permission of that user.
  permissions.SetPermissionsAsync(a, {});
  EXPECT_TRUE(permissions.GetPermissionsAsync(a).empty());
}

TEST(PermissionRow, TextForm) {
  EXPECT_EQ((PermissionRow{3, "users.manage"}.ToString()),
            "PermissionRow { UserId = 3, Permission = users.manage }");
}

}  // namespace
}  // namespace web::db
