/*
 * Tests how a signed-in session is checked again against its user row once ten minutes have passed
 * since the ticket's issue time. Each StampWorld opens a test database, inserts a user and builds
 * a ticket from that row; a test then changes the row, so the ticket's claims lag behind, and runs
 * the validator at a chosen age. The outcome is read from the context, where a missing principal
 * means rejection, and from the ticket, whose issue time the validator may move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "SetupTestDatabase.h"
#include "web/account/SecurityStampValidator.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserRepository.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::service {
namespace {

using namespace std::chrono_literals;
using platform::http::AuthenticationTicket;
using platform::http::ClaimsPrincipal;
using platform::http::CookieValidateContext;
using testing::SignInTestDatabase;

constexpr const char* kSubject = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

bool HasPermission(const ClaimsPrincipal& principal, std::string_view name) {
  const auto all = host::GetPermissions(principal);
  return std::find(all.begin(), all.end(), name) != all.end();
}

// One signed-in session and its user row.
struct StampWorld {
  // The order matters: the permissions need the new user id, and the principal is read back from
  // both tables, so it must come last.
  StampWorld() {
    userId = users.InsertAsync(kSubject, "Moderator", std::nullopt, false);
    permissions.SetPermissionsAsync(userId, {"dashboard.access"});
    ticket.principal = SignedInPrincipal();
    ticket.SetIssued(issued);
    ticket.SetExpires(issued + std::chrono::hours(24 * 7));
  }

  // Reads the database at the time of the call, so calling it again after a change gives the
  // claims a new sign-in would have. The row must exist, since the lookup result is dereferenced.
  ClaimsPrincipal SignedInPrincipal() {
    return ClaimsPrincipal(host::BuildClaimsIdentity(*users.GetByIdAsync(userId),
                                                     permissions.GetPermissionsAsync(userId)));
  }

  // The check as the cookie scheme runs it, `age` after the ticket's issue time.
  CookieValidateContext Check(std::chrono::seconds age) {
    // Age is simulated by passing issued + age as the current time. The context works on the
    // world's own ticket, so a moved issue time carries over to later checks.
    CookieValidateContext context{request, ticket, ticket.principal, false, issued + age};
    account::SecurityStampValidator::ValidateAsync(context, users, permissions);
    return context;
  }

  SignInTestDatabase database;
  // The repositories below use this unit of work and it comes from the database, so the members
  // must keep this order; they are destroyed in reverse.
  std::unique_ptr<web::db::UnitOfWork> unitOfWork = database.Open();
  web::db::UserRepository users{*unitOfWork};
  web::db::PermissionRepository permissions{*unitOfWork};
  std::int64_t userId = 0;
  platform::http::Request request;
  AuthenticationTicket ticket;
  // Cut to whole seconds so that exact comparisons with the ticket's issue time do not hang on
  // fractions.
  std::chrono::system_clock::time_point issued =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// Inheriting the world lets test bodies use its members directly, while a test that needs several
// can still create them itself.
class StampValidatorTest : public ::testing::Test, public StampWorld {};

TEST_F(StampValidatorTest, NoCheckBeforeTheIntervalEvenForADeletedUser) {
  // The row is already gone, so passing at 9:59 shows that its absence has no effect before the
  // check is due. At exactly 10:00 it is due and rejects.
  ASSERT_TRUE(users.DeleteAsync(userId));
  const auto context = Check(9min + 59s);
  ASSERT_TRUE(context.principal.has_value());
  EXPECT_FALSE(context.shouldRenew);
  EXPECT_EQ(ticket.Issued(), issued);

  EXPECT_FALSE(Check(10min).principal.has_value());
}

TEST_F(StampValidatorTest, MatchingStampRenewsWithTheSamePrincipalAndMovesTheIssueTime) {
  const auto expires = ticket.Expires();
  const auto context = Check(10min);
  ASSERT_TRUE(context.principal.has_value());
  EXPECT_TRUE(context.shouldRenew);
  EXPECT_EQ(host::GetPermissions(*context.principal), host::GetPermissions(ticket.principal));
  // The next check therefore falls due ten minutes after this one, while the expiry stays where it
  // was.
  EXPECT_EQ(ticket.Issued(), issued + 10min);
  EXPECT_EQ(ticket.Expires(), expires);
}

TEST_F(StampValidatorTest, ChangedRightsReachTheSessionAtTheNextDueCheck) {
  permissions.SetPermissionsAsync(userId, {"dashboard.access", "players.manage"});
  // The new stamp is what makes the one in the ticket stale.
  users.UpdateSecurityStampAsync(userId);

  // Not due yet, so the old claims still apply. The issue time stays put, which keeps the check at
  // ten minutes due.
  EXPECT_FALSE(HasPermission(*Check(5min).principal, "players.manage"));
  const auto context = Check(10min);
  ASSERT_TRUE(context.principal.has_value());
  EXPECT_TRUE(context.shouldRenew);
  EXPECT_TRUE(HasPermission(*context.principal, "players.manage"));
  // The refreshed principal must carry the new stamp, or the following check would find a mismatch
  // again.
  EXPECT_EQ(context.principal->FindFirst(host::kSecurityStampClaimType)->value,
            *users.GetSecurityStampAsync(userId));
  // A refresh leaves the issue time alone, so the renewed cookie gets a full lifetime.
  EXPECT_EQ(ticket.Issued(), issued);
}

TEST_F(StampValidatorTest, LosingTheSuperuserFlagDropsItsClaims) {
  users.UpdateSuperuserAsync(userId, true);
  // The constructor built the ticket before the flag was set, so it has to be rebuilt to hold the
  // superuser claims.
  ticket.principal = SignedInPrincipal();
  ASSERT_TRUE(host::IsSuperuser(ticket.principal));
  users.UpdateSuperuserAsync(userId, false);
  users.UpdateSecurityStampAsync(userId);

  const auto context = Check(10min);
  ASSERT_TRUE(context.principal.has_value());
  EXPECT_FALSE(host::IsSuperuser(*context.principal));
  EXPECT_EQ(host::GetPermissions(*context.principal), std::vector<std::string>{"dashboard.access"});
}

TEST_F(StampValidatorTest, RejectionsRemoveThePrincipalWithoutRenewal) {
  struct Case {
    const char* name;
    std::function<void(StampWorld&)> arrange;
  };
  // The case with an unchanged stamp shows that comparing stamps is not enough: the active flag
  // must be looked at even when they match.
  const Case cases[] = {
      {"row deleted", [](StampWorld& t) { t.users.DeleteAsync(t.userId); }},
      {"inactive with its stamp unchanged",
       [](StampWorld& t) { t.unitOfWork->Connection().exec("UPDATE Users SET IsActive = 0"); }},
      {"inactive with a changed stamp",
       [](StampWorld& t) {
         t.unitOfWork->Connection().exec("UPDATE Users SET IsActive = 0");
         t.users.UpdateSecurityStampAsync(t.userId);
       }},
      {"no user id claim",
       [](StampWorld& t) {
         t.ticket.principal = ClaimsPrincipal(platform::http::ClaimsIdentity(
             std::string(host::kAdminAuthenticationType), {{"name", "someone"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its rows or ticket, so each gets a world of its own.
    StampWorld fresh;
    c.arrange(fresh);
    const auto context = fresh.Check(10min);
    EXPECT_FALSE(context.principal.has_value());
    EXPECT_FALSE(context.shouldRenew);
    // Still due: the next request is checked and rejected again.
    EXPECT_FALSE(fresh.Check(10min + 1s).principal.has_value());
  }
}

TEST_F(StampValidatorTest, ATicketWithoutIssueTimeIsCheckedEveryTime) {
  ticket.properties.erase(".issued");
  ASSERT_FALSE(ticket.Issued().has_value());
  // The current time equals the original issue time, so with that time present the age would be
  // zero and no check due. Only its absence can make this one due.
  CookieValidateContext context{request, ticket, ticket.principal, false, issued};
  EXPECT_TRUE(account::SecurityStampValidator::ShouldValidate(context));
  users.DeleteAsync(userId);
  account::SecurityStampValidator::ValidateAsync(context, users, permissions);
  EXPECT_FALSE(context.principal.has_value());
}

TEST_F(StampValidatorTest, HookUsesTheRequestsUnitOfWork) {
  users.DeleteAsync(userId);
  // The hook receives no repositories; it gets its unit of work by calling this function with the
  // request. Returning the fixture's own lets it see the deletion made above.
  auto hook = account::SecurityStampValidator::Hook(
      [this](platform::http::Request&) -> web::db::IUnitOfWork& { return *unitOfWork; });
  CookieValidateContext context{request, ticket, ticket.principal, false, issued + 10min};
  hook(context);
  EXPECT_FALSE(context.principal.has_value());
}

}  // namespace
}  // namespace web::service
