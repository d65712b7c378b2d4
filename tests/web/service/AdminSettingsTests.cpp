/*
 * Drives the settings and status handlers directly, with no HTTP server between, against a
 * migrated temp database and an in-memory ticket store. A settings write goes through Put, which
 * may store a row, look ticket holders up in the whitelist and revoke tickets; the tests then read
 * all three back to see what changed. Whitelist lookups pass through a counting wrapper, so a test
 * can also prove that no query was made. The status tests need no database and use a manual clock
 * or a recording relay instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "AdminTestSupport.h"
#include "relay/server/ConnectionTicketStore.h"
#include "support/ManualClock.h"
#include "web/contract/Contract.h"
#include "web/db/SettingsRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/service/ServerStatusEndpoints.h"
#include "web/service/UptimeTracker.h"

namespace web::service {
namespace {

namespace st = ServerStatusEndpoints;
using admin_testing::AdminTestDatabase;
using admin_testing::RecordingRelayAccess;
using platform::io::Guid;
using web::contract::UpdateSettingRequest;

// Pads n to the twelve digits of the last group, so UserGuid(1) ends in 000000000001. n must not
// be negative: the minus sign would spoil the group, and the parse result is dereferenced
// unchecked.
Guid UserGuid(int n) { return *Guid::TryParse(fmt::format("10000000-0000-0000-0000-{:012}", n)); }

// Lets two lists be compared without relying on the order in which the ticket store returns its
// users.
std::vector<Guid> Sorted(std::vector<Guid> guids) {
  std::sort(guids.begin(), guids.end(),
            [](const Guid& a, const Guid& b) { return a.ToString() < b.ToString(); });
  return guids;
}

// Counts the whitelist queries the settings change makes.
class CountingWhitelist final : public web::db::IWhitelistedPlayerRepository {
 public:
  // Keeps a reference only, so the wrapped repository must outlive this object.
  explicit CountingWhitelist(web::db::IWhitelistedPlayerRepository& inner) : inner_(inner) {}
  int setQueries = 0;
  bool IsWhitelistedAsync(const std::string& g) override { return inner_.IsWhitelistedAsync(g); }
  std::int32_t GetCountAsync() override { return inner_.GetCountAsync(); }
  // The one call that is counted; the others are passed on uncounted.
  std::set<std::string> GetGuidsAsync(const std::vector<std::string>& guids) override {
    ++setQueries;
    return inner_.GetGuidsAsync(guids);
  }
  std::set<std::string> GetAllGuidsAsync() override { return inner_.GetAllGuidsAsync(); }
  bool AddAsync(const std::string& g, std::optional<std::int64_t> by,
                const std::optional<std::string>& notes) override {
    return inner_.AddAsync(g, by, notes);
  }
  bool RemoveAsync(const std::string& g) override { return inner_.RemoveAsync(g); }

 private:
  web::db::IWhitelistedPlayerRepository& inner_;
};

// Member order matters: the repositories borrow *uow and the unit of work opens the file that db
// creates. Destruction runs in reverse, so the connection is gone before the temp folder is
// removed.
class AdminSettingsTest : public ::testing::Test {
 protected:
  AdminTestDatabase db;
  std::unique_ptr<web::db::UnitOfWork> uow = db.NewUnitOfWork();
  web::db::SettingsRepository settings{*uow};
  web::db::WhitelistedPlayerRepository whitelistRows{*uow};
  CountingWhitelist whitelist{whitelistRows};
  relay::ConnectionTicketStore tickets;

  // An absent key or value stays distinct from an empty one, which the handler answers with
  // different codes for the value.
  platform::http::Response Put(std::optional<std::string> key, std::optional<std::string> value) {
    return st::HandleUpdateSetting(UpdateSettingRequest{std::move(key), std::move(value)}, settings,
                                   whitelist, tickets);
  }
  std::string Enforced() { return st::HandleGetSettings(settings).body; }
};

// The pairs with two faults fix the order: a blank key with no value reports the key, and "nope"
// with no value reports the value, so the key is looked up only after both are present. Key
// matching is exact in case and spacing.
TEST_F(AdminSettingsTest, ChecksRunInOrderAndARefusalWritesNothing) {
  struct Case {
    std::optional<std::string> key, value;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "true", "Settings.KeyRequired"},
      {"", "true", "Settings.KeyRequired"},
      {"   ", std::nullopt, "Settings.KeyRequired"},
      {"whitelist.enforced", std::nullopt, "Settings.ValueRequired"},
      {"Whitelist.Enforced", "true", "Settings.UnknownKey"},
      {" whitelist.enforced", "true", "Settings.UnknownKey"},
      {"nope", std::nullopt, "Settings.ValueRequired"},
      {"whitelist.enforced", "yes", "Settings.InvalidValue"},
      {"whitelist.enforced", "", "Settings.InvalidValue"},
      {"whitelist.enforced", "1", "Settings.InvalidValue"},
  };
  // Gives a wrongly applied change something to revoke: user 1 is not whitelisted, so enforcement
  // would drop the count checked below from 1 to 0.
  tickets.Issue(UserGuid(1));
  for (const auto& c : cases) {
    const auto response = Put(c.key, c.value);
    EXPECT_EQ(response.status, 400) << c.key.value_or("<none>");
    EXPECT_EQ(response.body, fmt::format(R"({{"code":"{}"}})", c.code))
        << c.key.value_or("<none>") << " / " << c.value.value_or("<none>");
  }
  EXPECT_FALSE(settings.GetAsync("whitelist.enforced").has_value());
  EXPECT_EQ(tickets.GetActiveUsers().size(), 1u);
  EXPECT_EQ(whitelist.setQueries, 0);
}

TEST_F(AdminSettingsTest, EnforcingRevokesEveryNonWhitelistedTicketAndStoresTheTextAsSent) {
  // With no row stored yet, the setting reads as false.
  EXPECT_EQ(Enforced(), R"({"whitelistEnforced":false})");
  uow->BeginTransaction();
  whitelistRows.AddAsync(UserGuid(1).ToString(), std::nullopt, std::nullopt);
  // User 4 is whitelisted but holds no ticket, so it must not turn up among the active users.
  whitelistRows.AddAsync(UserGuid(4).ToString(), std::nullopt, std::nullopt);
  uow->Commit();
  for (int n : {1, 2, 3}) tickets.Issue(UserGuid(n));

  // Surrounding spaces and upper case are accepted as true, yet the row keeps them, so the reading
  // side has to parse the same loose form. Of ticket holders 1, 2 and 3 only 1 is whitelisted and
  // stays.
  const auto response = Put("whitelist.enforced", " TRUE ");
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(settings.GetAsync("whitelist.enforced"), " TRUE ");
  EXPECT_EQ(tickets.GetActiveUsers(), std::vector<Guid>{UserGuid(1)});
  EXPECT_EQ(Enforced(), R"({"whitelistEnforced":true})");

  // Every write of true revokes again; false revokes nothing.
  tickets.Issue(UserGuid(5));
  // The setting is already true here, and user 5 still loses the ticket issued since.
  EXPECT_EQ(Put("whitelist.enforced", "true").status, 204);
  EXPECT_EQ(tickets.GetActiveUsers(), std::vector<Guid>{UserGuid(1)});
  tickets.Issue(UserGuid(6));
  EXPECT_EQ(Put("whitelist.enforced", "False").status, 204);
  EXPECT_EQ(Sorted(tickets.GetActiveUsers()), Sorted({UserGuid(1), UserGuid(6)}));
  EXPECT_EQ(Enforced(), R"({"whitelistEnforced":false})");
}

// With nobody to revoke, the lookup is skipped and not sent with an empty list.
TEST_F(AdminSettingsTest, EnforcingWithoutTicketHoldersQueriesNothing) {
  EXPECT_EQ(Put("whitelist.enforced", "true").status, 204);
  EXPECT_EQ(whitelist.setQueries, 0);
  EXPECT_TRUE(tickets.GetActiveUsers().empty());
}

TEST_F(AdminSettingsTest, AStoredTextThatIsNoBooleanReadsAsNotEnforced) {
  // Written through the repository because the handler would refuse this value with
  // Settings.InvalidValue.
  settings.SetAsync("whitelist.enforced", "maybe");
  EXPECT_EQ(Enforced(), R"({"whitelistEnforced":false})");
}

TEST(AdminStatus, UptimeCountsWholeSecondsFromTheTrackersCreation) {
  test_support::ManualClock clock;
  const UptimeTracker tracker(clock);
  EXPECT_EQ(st::HandleGetStatus(tracker, "box1.local").body,
            R"({"uptimeSeconds":0,"serverName":"box1"})");
  // 2900 ms gives 2, not 3: part seconds are cut off.
  clock.Advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(tracker.ElapsedSeconds(), 2);
  EXPECT_EQ(UptimeTracker().ElapsedSeconds(), 0);
}

TEST(AdminStatus, ServerNameIsTheHostNameBeforeItsFirstDot) {
  EXPECT_EQ(st::ShortHostName("box1.local"), "box1");
  EXPECT_EQ(st::ShortHostName("box1"), "box1");
  // A leading dot leaves nothing before it, so the result is empty and not the whole name.
  EXPECT_EQ(st::ShortHostName(".hidden"), "");
  EXPECT_EQ(st::ShortHostName("a.b.c"), "a");
  EXPECT_FALSE(st::MachineHostName().empty());
}

TEST(AdminStatus, PlayersOnlineIsTheRelaysCount) {
  RecordingRelayAccess relay;
  relay.playerCount = 3;
  const auto response = st::HandleGetPlayersOnline(relay);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"count":3})");
}

}  // namespace
}  // namespace web::service
