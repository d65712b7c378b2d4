/*
 * Exercises the account of what is held for each recipient: charges add up, refunds stop at zero,
 * and Enforce picks whom to cut off. Held joins an OutboxHold to a fake relay and keeps the chosen
 * recipients in order.
 */
#include "relay/replication/outbox/OutboxHold.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/FakeRelayServer.h"

// What the outbox holds, recipient by recipient and all together, and whom it cuts off past the
// bounds.
namespace relay_test::outbox {
namespace {

using multiplayer::PlayerId;
using relay::OutboxHold;

struct Held {
  relay::testing::FakeRelayServer relay;
  // Declared after relay because it is built from it, and members are initialised in order of
  // declaration.
  OutboxHold hold{relay, platform::logging::Logger("RelayServer")};
  std::vector<PlayerId> cut;

  void Enforce(std::vector<PlayerId> grown) {
    hold.Enforce(grown, [&](PlayerId r) {
      cut.push_back(r);
      hold.CutOff(r);
    });
  }
};

TEST(OutboxHold, KeepsEachRecipientsCountAndTheTotal) {
  Held h;
  h.hold.Charge(PlayerId(1), 100);
  h.hold.Charge(PlayerId(2), 40);
  h.hold.Charge(PlayerId(1), 10);
  EXPECT_EQ(h.hold.Held(PlayerId(1)), 110u);
  EXPECT_EQ(h.hold.Total(), 150u);
  // Only the 110 held can be given back, so the total falls from 150 to 40 and not by the full
  // 500.
  h.hold.Refund(PlayerId(1), 500);
  EXPECT_EQ(h.hold.Held(PlayerId(1)), 0u) << "never below nothing";
  EXPECT_EQ(h.hold.Total(), 40u);
  h.hold.Forget(PlayerId(2));
  EXPECT_EQ(h.hold.Total(), 0u);
}

TEST(OutboxHold, CutsOffWhoPassesABound) {
  struct Case {
    const char* name;
    OutboxHold::Limits limits;
    std::vector<PlayerId> grown;
    std::vector<PlayerId> cut;
  };
  const std::vector<Case> cases = {
      {"within both", {100, 1000}, {PlayerId(1), PlayerId(2)}, {}},
      {"past its own bound", {60, 1000}, {PlayerId(1), PlayerId(2)}, {PlayerId(1)}},
      {"one that grew only", {60, 1000}, {PlayerId(2)}, {}},
      {"past the total, the largest first", {100, 100}, {}, {PlayerId(1)}},
      {"until under the total", {100, 20}, {}, {PlayerId(1), PlayerId(2)}},
  };
  for (const Case& c : cases) {
    Held h;
    h.hold.SetLimits(c.limits);
    // Together 110. A total limit of 100 is met once player 1's 80 is gone; with a limit of 20 the
    // remaining 30 is still too much, so player 2 follows. The limit per recipient is tested just
    // for those in grown.
    h.hold.Charge(PlayerId(1), 80);
    h.hold.Charge(PlayerId(2), 30);
    h.Enforce(c.grown);
    EXPECT_EQ(h.cut, c.cut) << c.name;
    for (const PlayerId r : c.cut) {
      EXPECT_TRUE(h.hold.IsCutOff(r)) << c.name;
      EXPECT_EQ(h.hold.Held(r), 0u) << c.name;
    }
    EXPECT_EQ(h.hold.AnyCutOff(), !c.cut.empty()) << c.name;
  }
}

TEST(OutboxHold, ACutOffRecipientIsForgottenOnceItsDisconnectIsHandled) {
  Held h;
  h.hold.Charge(PlayerId(3), 10);
  h.hold.CutOff(PlayerId(3));
  EXPECT_TRUE(h.hold.IsCutOff(PlayerId(3)));
  h.hold.Disconnected(PlayerId(3));
  EXPECT_FALSE(h.hold.AnyCutOff());
}

}  // namespace
}  // namespace relay_test::outbox
