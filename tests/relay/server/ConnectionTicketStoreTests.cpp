#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "relay/server/ConnectionTicketStore.h"

namespace relay {
namespace {

using multiplayer::ConnectionTicket;
using platform::io::Guid;

Guid User(int n) {
  Guid g;
  g.bytes[15] = static_cast<std::uint8_t>(n);
  g.bytes[0] = 0xA0;
  return g;
}

std::vector<Guid> Sorted(std::vector<Guid> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ConnectionTicketStoreTest, IssueResolveAndReplace) {
  ConnectionTicketStore store;
  const ConnectionTicket first = store.Issue(User(1));
  Guid user;
  EXPECT_TRUE(store.TryResolve(first, user));
  EXPECT_EQ(user, User(1));
  // A lookup does not use the ticket up.
  EXPECT_TRUE(store.TryResolve(first, user));

  const ConnectionTicket second = store.Issue(User(1));
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.TryResolve(first, user));
  EXPECT_TRUE(user.IsEmpty());
  EXPECT_TRUE(store.TryResolve(second, user));
  EXPECT_EQ(store.GetActiveUsers(), std::vector<Guid>{User(1)});

  EXPECT_FALSE(store.TryResolve(ConnectionTicket(Guid::NewGuid()), user));
}

TEST(ConnectionTicketStoreTest, TicketsAreRandomVersion4Guids) {
  ConnectionTicketStore store;
  std::unordered_set<ConnectionTicket> seen;
  for (int i = 0; i < 200; ++i) {
    const ConnectionTicket t = store.Issue(User(i % 7));
    EXPECT_FALSE(t.Value().IsEmpty());
    EXPECT_EQ(t.Value().bytes[6] >> 4, 4);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(ConnectionTicketStoreTest, Revocations) {
  struct Case {
    const char* name;
    std::unordered_set<Guid> keep;
    std::vector<Guid> left;
  };
  const Case cases[] = {
      {"empty set revokes all", {}, {}},
      {"all holders kept", {User(1), User(2), User(3)}, {User(1), User(2), User(3)}},
      {"some kept, strangers ignored", {User(2), User(9)}, {User(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTicketStore store;
    std::vector<ConnectionTicket> tickets;
    for (int n = 1; n <= 3; ++n) tickets.push_back(store.Issue(User(n)));
    store.RevokeAllExcept(c.keep);
    EXPECT_EQ(Sorted(store.GetActiveUsers()), Sorted(c.left));
    for (int n = 1; n <= 3; ++n) {
      Guid user;
      const bool kept = std::count(c.left.begin(), c.left.end(), User(n)) > 0;
      EXPECT_EQ(store.TryResolve(tickets[n - 1], user), kept) << n;
    }
  }

  ConnectionTicketStore store;
  const auto ticket = store.Issue(User(5));
  EXPECT_TRUE(store.RevokeByUser(User(5)));
  EXPECT_FALSE(store.RevokeByUser(User(5)));
  Guid user;
  EXPECT_FALSE(store.TryResolve(ticket, user));
  EXPECT_TRUE(store.GetActiveUsers().empty());
}

// A connect opens a watch before its access checks: a revocation of its user
// since then (a ban committed meanwhile) refuses the issue, one of another user
// does not, however many others there are. Used to happen: the store remembered
// 64 revocations, and a mass kick of more during one connect's checks refused
// that connect as if its player had been among them.
TEST(ConnectionTicketStoreTest, IssueUnlessRevokedSinceTheMark) {
  struct Case {
    const char* name;
    std::function<void(ConnectionTicketStore&)> between;
    bool issued;
  };
  const std::vector<Case> cases{
      {"nothing", [](ConnectionTicketStore&) {}, true},
      {"another user", [](ConnectionTicketStore& s) { s.RevokeByUser(User(2)); }, true},
      {"the user, holding no ticket", [](ConnectionTicketStore& s) { s.RevokeByUser(User(1)); },
       false},
      {"all but the user", [](ConnectionTicketStore& s) { s.RevokeAllExcept({User(1)}); }, false},
      {"the user among others",
       [](ConnectionTicketStore& s) {
         s.RevokeByUser(User(3));
         s.RevokeByUser(User(1));
         s.RevokeByUser(User(4));
       },
       false},
      {"a mass kick of 200 others",
       [](ConnectionTicketStore& s) {
         for (int i = 0; i < 200; ++i) s.RevokeByUser(User(10 + i));
       },
       true},
      {"a mass kick of 200 others, then the user",
       [](ConnectionTicketStore& s) {
         for (int i = 0; i < 200; ++i) s.RevokeByUser(User(10 + i));
         s.RevokeByUser(User(1));
       },
       false},
  };
  for (const auto& c : cases) {
    ConnectionTicketStore store;
    store.RevokeByUser(User(5));
    const auto watch = store.WatchRevocations();
    c.between(store);
    const auto ticket = store.IssueUnlessRevokedSince(User(1), watch);
    EXPECT_EQ(ticket.has_value(), c.issued) << c.name;
    Guid user;
    if (ticket) {
      EXPECT_TRUE(store.TryResolve(*ticket, user)) << c.name;
      EXPECT_EQ(user, User(1)) << c.name;
    } else {
      EXPECT_TRUE(store.GetActiveUsers().empty()) << c.name;
      // Checked again from a fresh watch, the issue goes through.
      EXPECT_TRUE(store.IssueUnlessRevokedSince(User(1), store.WatchRevocations())) << c.name;
    }
  }
}

// The record of revocations holds a user only while a watch that predates its
// revocation is open, so it never grows past the users revoked during the
// checks under way, and no watch sees a revocation from before it opened.
TEST(ConnectionTicketStoreTest, RevocationsAreRememberedOnlyForTheWatchesThatPredateThem) {
  ConnectionTicketStore store;
  for (int i = 0; i < 100; ++i) store.RevokeByUser(User(i));
  EXPECT_EQ(store.RememberedUsers(), 0u) << "no watch was open";

  auto first = std::make_optional(store.WatchRevocations());
  store.RevokeByUser(User(1));
  store.RevokeByUser(User(1));
  const auto second = store.WatchRevocations();
  for (int i = 2; i < 100; ++i) store.RevokeByUser(User(i));
  EXPECT_EQ(store.RememberedUsers(), 99u);
  EXPECT_FALSE(store.IssueUnlessRevokedSince(User(1), *first));
  EXPECT_TRUE(store.IssueUnlessRevokedSince(User(1), second)) << "revoked before it opened";
  EXPECT_FALSE(store.IssueUnlessRevokedSince(User(2), second));

  first.reset();
  EXPECT_EQ(store.RememberedUsers(), 98u) << "only the first watch needed user 1's revocation";
  EXPECT_FALSE(store.IssueUnlessRevokedSince(User(99), second));
}

TEST(ConnectionTicketStoreTest, ConcurrentIssueAndResolve) {
  ConnectionTicketStore store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto ticket = store.Issue(User(t));
        Guid user;
        // Only this thread issues for this user, so its newest ticket resolves.
        EXPECT_TRUE(store.TryResolve(ticket, user));
        EXPECT_EQ(user, User(t));
        (void)store.GetActiveUsers();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.GetActiveUsers().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace relay
