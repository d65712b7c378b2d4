/*
 * Drives the beguiling chant system by hand through its cycle of Active, Inactive and Warning,
 * using a fake port that records what is sent. Tests add characters to the port's world, change
 * their eligibility, then call Step with a delta and compare the state announced in that pass.
 * Time passes only through those deltas, so the timer's limits can be hit to the millisecond.
 */
#include <gtest/gtest.h>

#include "FakeServerPort.h"
#include "talvor/server/BeguilingChantSystem.h"

namespace talvor::server {
namespace {

using namespace test;
using State = BeguilingChantState;

class ChantTest : public ::testing::Test {
 protected:
  ChantTest()
      : root(port.world, "Root"),
        registration(root, port, platform::logging::Logger("RelayServer")) {}

  // Also marks the player as connected, since the fake port refuses to send to anyone else.
  platform::ecs::Entity AddCharacter(std::uint16_t player, bool eligible) {
    auto e = port.world.CreateEntity();
    MainCharacterComponent c = MainCharacterComponent::MakeDefault();
    c.PlayerId_SetFromGame(PlayerId(player));
    c.beguilingChantEligible = eligible;
    port.world.AddOrReplace(e, c);
    port.connected.insert(PlayerId(player));
    return e;
  }
  void SetEligible(platform::ecs::Entity e, bool eligible) {
    port.world.Get<MainCharacterComponent>(e).beguilingChantEligible = eligible;
  }
  // Runs one system pass with the given delta; the states sent, one per run.
  std::vector<State> Step(double deltaMs) {
    // Cleared before the pass, so port.sent afterwards holds this step's messages only and tests
    // may inspect it until the next Step.
    port.sent.clear();
    total += deltaMs;
    registration.Chant().Update(platform::ecs::UpdateTime{deltaMs, total});
    std::vector<State> states;
    // Byte 0 is the message code and byte 1 the state. Only the first recipient's message is read,
    // so a broadcast to several players still gives one state.
    if (!port.sent.empty()) states.push_back(static_cast<State>(port.sent[0].bytes[1]));
    return states;
  }

  // Declaration order matters: root is built from port.world, and registration from both root and
  // port.
  FakeServerPort port;
  platform::ecs::SystemGroup root;
  TalvorSystemRegistration registration;
  double total = 0;
};

TEST_F(ChantTest, GroupIsAppendedAsTalvor) {
  ASSERT_EQ(root.Size(), 1u);
  EXPECT_EQ(root.At(0).Name(), "Talvor");
}

TEST_F(ChantTest, NothingWithoutMainCharacters) {
  // Longer than a whole phase, yet without characters no state is announced.
  EXPECT_TRUE(Step(100000).empty());
  EXPECT_TRUE(Step(100000).empty());
}

TEST_F(ChantTest, FullCycleWithOneEligiblePlayer) {
  AddCharacter(1, false);
  AddCharacter(2, true);
  // The first eligible player starts the chant with a full timer of 90000; this pass's 16 ms are
  // not taken off, or the steps below would not land on exactly 0.
  EXPECT_EQ(Step(16), std::vector<State>{State::Active});
  // Every player with a main character hears it, eligible or not.
  EXPECT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].bytes, (std::vector<std::uint8_t>{150, 2}));
  EXPECT_EQ(port.sent[0].delivery, platform::transport::DeliveryMethod::ReliableOrdered);
  EXPECT_TRUE(Step(89000).empty());
  EXPECT_TRUE(Step(1000).empty());  // timer exactly 0: not below
  // The timer goes to -1 and restarts at a full 90000 without carrying the overshoot, so 81000
  // more leaves exactly 9000.
  EXPECT_EQ(Step(1), std::vector<State>{State::Inactive});
  EXPECT_TRUE(Step(81000).empty());  // exactly 9000: no warning yet
  EXPECT_EQ(Step(1), std::vector<State>{State::Warning});
  // From 8999 down to 1; the next 2 ms take it below 0.
  EXPECT_TRUE(Step(8998).empty());
  EXPECT_EQ(Step(2), std::vector<State>{State::Active});
}

TEST_F(ChantTest, CountChangesAndDrops) {
  auto a = AddCharacter(1, true);
  auto b = AddCharacter(2, false);
  EXPECT_EQ(Step(16), std::vector<State>{State::Active});
  SetEligible(b, true);  // 1 -> 2 re-sends the current state
  EXPECT_EQ(Step(16), std::vector<State>{State::Active});
  SetEligible(a, false);
  SetEligible(b, false);  // falling to 0 while active: Inactive at once, timer reset
  EXPECT_EQ(Step(16), std::vector<State>{State::Inactive});
  EXPECT_EQ(registration.Chant().TimerMs(), BeguilingChantSystem::kPhaseMs);
  EXPECT_TRUE(Step(50000).empty());  // no eligible and inactive: the timer stands
  EXPECT_EQ(registration.Chant().TimerMs(), BeguilingChantSystem::kPhaseMs);
  SetEligible(a, true);
  SetEligible(b, true);  // 0 -> 2: no restart
  EXPECT_EQ(Step(16), std::vector<State>{State::Inactive});
  EXPECT_FALSE(registration.Chant().IsActive());
}

TEST_F(ChantTest, LargeDeltaWarnsThenSwitches) {
  auto a = AddCharacter(1, true);
  EXPECT_EQ(Step(16), std::vector<State>{State::Active});
  EXPECT_EQ(Step(90001), std::vector<State>{State::Inactive});  // strictly below 0
  // 90000 - 200000 is far below both 9000 and 0, yet this pass only warns; the switch to Active
  // waits for the next one.
  EXPECT_EQ(Step(200000), std::vector<State>{State::Warning});
  EXPECT_EQ(Step(16), std::vector<State>{State::Active});
  (void)a;
}

TEST_F(ChantTest, MissingPeerIsSkipped) {
  AddCharacter(1, true);
  AddCharacter(2, true);
  // The character stays in the world while its peer is gone, so the system still comes across
  // player 1 but only player 2 gets a message.
  port.connected.erase(PlayerId(1));
  Step(16);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].to, PlayerId(2));
}

}  // namespace
}  // namespace talvor::server
