/*
 * Turns allocation annotations and labels into the room settings of new areas, the region's chat
 * switch and the server id, and checks each result. A test raises OnServerAlloc on a manager, then
 * OnAreaCreated on the relay, and reads the RoomComponent the new area received. TalvorAgones
 * keeps one template that successive allocations modify, so the order of allocations and of area
 * creation matters. Where a test binds the scheduler to its own thread, changes raised on another
 * thread wait for Update; elsewhere they have taken effect by the time Raise returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/config/Configuration.h"
#include "platform/logging/CaptureSink.h"
#include "relay/RelayComposition.h"
#include "relay/agones/AgonesServerManager.h"
#include "relay/agones/DebugAgonesSdk.h"
#include "relay/agones/ShutdownHelper.h"
#include "talvor/common/TalvorRegistrations.h"
#include "talvor/server/TalvorAgones.h"

namespace talvor::server {
namespace {

using multiplayer::AreaId;
using relay::agones::sdk::GameServer;

class NullTelemetry final : public relay::ITelemetryReporter {
 public:
  void SendPlayerCountAsync(std::int32_t, std::stop_token) override {}
};

class NullContext final : public relay::IRelayServerNetworkThreadContext {
 public:
  std::size_t ConnectedPlayerCount() const override { return 0; }
};

// The manager as TalvorAgones sees it: only its event, raised by the test.
class FakeManager final : public relay::agones::IAgonesServerManager {};

// Ignores the exit request, so an SDK shutdown cannot end the test process.
class NoExit final : public relay::agones::IProcessExit {
 public:
  void Exit(int) override {}
};

relay::RelayCompositionSettings TestSettings() {
  relay::RelayCompositionSettings s;
  s.ConfigureLogging = false;
  s.PortOverride = 0;
  return s;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the payload of the allocation event. The entries go in through operator[], so a key
// listed twice keeps its last value.
GameServer Allocation(const Pairs& annotations, const Pairs& labels = {}) {
  GameServer gs;
  auto& a = *gs.mutable_object_meta()->mutable_annotations();
  for (const auto& [k, v] : annotations) a[k] = v;
  auto& l = *gs.mutable_object_meta()->mutable_labels();
  for (const auto& [k, v] : labels) l[k] = v;
  return gs;
}

// Renders a log property for comparison. An absent property becomes "<missing>", so the
// expectation fails with readable text instead of dereferencing null.
std::string Text(const platform::logging::LogEvent& e, const char* name) {
  const auto* v = e.Find(name);
  return v == nullptr ? "<missing>" : platform::logging::ValueText(*v, false);
}

// A relay composition with the game's component and area registrations, never started:
// areas come from the relay's own area-created event raised by the test, on this thread.
class TalvorAgonesTest : public ::testing::Test {
 protected:
  // Creates one more area and returns a copy of its room. Ids count up from 1, so a test can find
  // its first area again as AreaId(1). Room settings are given at creation, so seeing a template
  // change takes a new call.
  RoomComponent NewAreaRoom() {
    const AreaId area(nextArea_++);
    composition_.Relay().OnAreaCreated.Raise(context_, area);
    const auto entity = composition_.State().AreaAt(area).ScopeEntity;
    return composition_.World().Wrapped().Read<RoomComponent>(entity);
  }
  // Built on first use rather than with the fixture, because its mere existence changes what new
  // areas receive. Tests of the plain game defaults depend on not having called this yet.
  TalvorAgones& Agones() {
    if (!agones_) {
      agones_ = std::make_unique<TalvorAgones>(manager_, composition_.State(), info_,
                                               composition_.EcsLoop(),
                                               platform::logging::Logger("RelayServer"));
    }
    return *agones_;
  }
  void Allocate(const Pairs& annotations, const Pairs& labels = {}) {
    // The object must exist before the event is raised, otherwise nobody is subscribed and the
    // allocation is lost.
    Agones();
    manager_.OnServerAlloc.Raise(Allocation(annotations, labels));
  }

  // As the first member it is constructed before the composition and destroyed after it, so it
  // spans everything the fixture's objects log.
  platform::logging::ScopedCapture capture_;
  platform::ecs::SchemaBuilder scratch_;
  TalvorAOTRegistration aot_{scratch_};
  TalvorAreaRegistration area_;
  NullTelemetry telemetry_;
  relay::RelayOptions options_{platform::config::Configuration{}};
  // Holds on to the registrations, options and telemetry declared above it, so those members have
  // to stay ahead of it in declaration order.
  relay::RelayComposition composition_{options_,
                                       relay::GameRegistrations{.AotComponents = {&aot_},
                                                                .AreaComponents = {&area_},
                                                                .PlayerComponents = {},
                                                                .Archetypes = {},
                                                                .NetworkedComponents = {},
                                                                .ServerRpcs = {}},
                                       telemetry_, TestSettings()};
  NullContext context_;
  FakeManager manager_;
  relay::agones::ServerInfoHolder info_;
  // Declared after the manager, composition and holder it is built from, so it is destroyed before
  // them.
  std::unique_ptr<TalvorAgones> agones_;
  std::uint16_t nextArea_ = 1;
};

TEST_F(TalvorAgonesTest, WithoutItAreasKeepTheGameDefaults) {
  const RoomComponent room = NewAreaRoom();
  EXPECT_EQ(room, TalvorAreaRegistration::DefaultRoom());
  // Seven bits, matching the six switches that are on and the tournament rounds. Bit 0x80 belongs
  // to cheats, which are off here.
  EXPECT_EQ(room.dirtyMask, 0x33E);
  EXPECT_TRUE(room.gourdAllowed && room.consumablesAllowed && room.immobilizeAllowed &&
              room.phantomRushAllowed && room.antiStallEnabled && room.chatEnabled);
  EXPECT_FALSE(room.cheatsAllowed);
  EXPECT_EQ(room.tournamentRounds, 3);
}

TEST_F(TalvorAgonesTest, OnceBuiltNewAreasGetTheTemplateAndOlderAreasKeepTheirRoom) {
  const RoomComponent before = NewAreaRoom();
  const RoomComponent initial = TalvorAgones::InitialTemplate();
  // Three bits for the three switches that start on. The template is therefore stricter than the
  // game defaults, which also allow gourds and consumables and play three rounds.
  EXPECT_EQ(initial.dirtyMask, 0x130);
  EXPECT_TRUE(initial.immobilizeAllowed && initial.phantomRushAllowed && initial.chatEnabled);
  EXPECT_FALSE(initial.consumablesAllowed || initial.gourdAllowed || initial.cheatsAllowed ||
               initial.antiStallEnabled);
  EXPECT_EQ(initial.levelId, 0);
  EXPECT_EQ(initial.tournamentRounds, 0);

  Agones();
  // Construction alone is enough: no allocation has arrived yet and the new area already has the
  // template instead of the defaults.
  EXPECT_EQ(NewAreaRoom(), initial);
  Allocate({{"roomProperty/CheatsAllowed", "True"}, {"roomProperty/TournamentRounds", "5"}});
  RoomComponent expected = initial;
  expected.CheatsAllowed_SetFromGame(true);
  expected.TournamentRounds_SetFromGame(5);
  const RoomComponent after = NewAreaRoom();
  EXPECT_EQ(after, expected);
  // Cheats add 0x80 and tournament rounds add 0x02 to the initial 0x130, giving 0x1B2.
  EXPECT_EQ(after.dirtyMask, 0x130 | 0x80 | 0x02);
  // The first area was created before any of it and keeps its component.
  EXPECT_EQ(composition_.World().Wrapped().Read<RoomComponent>(
                composition_.State().AreaAt(AreaId(1)).ScopeEntity),
            before);
}

TEST_F(TalvorAgonesTest, EveryRoomPropertyReadsItsKindWithBlanksAndSigns) {
  // Covers both kinds of value. Numbers may have blanks, tabs or newlines around them and a
  // leading sign, so " +12 " gives 12; booleans are read without regard to case. Chat is not named
  // here and keeps the template's value.
  Allocate({
      {"roomProperty/LevelId", " +12 "},
      {"roomProperty/TournamentRounds", "-3"},
      {"roomProperty/EnemiesNgPlusLevel", "\t7\n"},
      {"roomProperty/GourdAllowed", " TRUE "},
      {"roomProperty/CheatsAllowed", "true"},
      {"roomProperty/AntiStallEnabled", "tRuE"},
      {"roomProperty/ImmobilizeAllowed", "False"},
      {"roomProperty/PhantomRushAllowed", "false"},
      {"roomProperty/ConsumablesAllowed", "true"},
  });
  const RoomComponent room = NewAreaRoom();
  EXPECT_EQ(room.levelId, 12);
  EXPECT_EQ(room.tournamentRounds, -3);
  EXPECT_EQ(room.enemiesNgPlusLevel, 7);
  EXPECT_TRUE(room.gourdAllowed && room.cheatsAllowed && room.antiStallEnabled &&
              room.consumablesAllowed && room.chatEnabled);
  EXPECT_FALSE(room.immobilizeAllowed || room.phantomRushAllowed);
  // The mask only grows: the two fields switched back off stay marked.
  EXPECT_EQ(room.dirtyMask, 0x3FF);
  EXPECT_TRUE(capture_->Events().empty());
}

TEST_F(TalvorAgonesTest, RegionDecidesChatByItsExactNameOrANumber) {
  struct Case {
    std::string value;
    bool valid;
    bool chat;  // afterwards
    std::string shown;
  };
  // The rows share one TalvorAgones, so their order matters: an invalid value leaves chat as the
  // row before set it. "kelvane" expects chat on only because "EuWest" had just switched it on.
  // Numbers are accepted too: "4" is reported by its name Kelvane, while "17" has no name and is
  // reported as the number.
  const std::vector<Case> cases{
      {"Kelvane", true, false, "Kelvane"},
      {"EuWest", true, true, "EuWest"},
      {"kelvane", false, true, ""},
      {"4", true, false, "Kelvane"},
      {"17", true, true, "17"},
      {"", false, true, ""},
      {"Mars", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Drops the lines of the previous row, so the counts below concern this value alone.
    capture_->Clear();
    Allocate({{"region", c.value}});
    EXPECT_EQ(NewAreaRoom().chatEnabled, c.chat);
    const auto set = capture_->WithTemplate("Region set to {Region}, ChatEnabled={ChatEnabled}");
    const auto invalid = capture_->WithTemplate("Invalid Region annotation value: {Value}");
    ASSERT_EQ(set.size(), c.valid ? 1u : 0u);
    ASSERT_EQ(invalid.size(), c.valid ? 0u : 1u);
    if (c.valid) {
      EXPECT_EQ(Text(set[0], "Region"), c.shown);
      EXPECT_EQ(Text(set[0], "ChatEnabled"), c.chat ? "True" : "False");
    } else {
      EXPECT_EQ(Text(invalid[0], "Value"), c.value);
    }
  }
}

TEST_F(TalvorAgonesTest, ServerIdGoesToTheHolderAndABadOneChangesNothing) {
  Allocate({{"serverId", " 42 "}});
  EXPECT_EQ(info_.ServerId(), 42);
  EXPECT_TRUE(capture_->Contains("Server ID set to {ServerId}"));
  // Not a number, one more than the largest 32-bit signed integer, and empty: each is refused and
  // the earlier 42 must survive.
  for (const char* bad : {"forty", "2147483648", ""}) {
    SCOPED_TRACE(bad);
    capture_->Clear();
    Allocate({{"serverId", bad}});
    EXPECT_EQ(info_.ServerId(), 42);
    const auto errors = capture_->WithTemplate("Invalid Server ID annotation value: {Value}");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, platform::logging::Level::Error);
  }
}

TEST_F(TalvorAgonesTest, BadValuesAreLoggedAndSkippedKeyByKeyWithoutReachingTheManager) {
  // Four known properties carry unusable values: text, a number too large for 32 bits, a word that
  // is not a boolean, and nothing. Two keys have the prefix but no known property after it. The
  // prefix is matched by exact case, so "roomproperty/LevelId" is neither applied nor logged. The
  // valid level 4 among them must still get through.
  Allocate({
      {"roomProperty/LevelId", "abc"},
      {"roomProperty/TournamentRounds", "99999999999"},
      {"roomProperty/GourdAllowed", "yes"},
      {"roomProperty/CheatsAllowed", ""},
      {"roomProperty/EnemiesNgPlusLevel", "4"},
      {"roomProperty/Weather", "rain"},
      {"roomProperty/", "x"},
      {"roomproperty/LevelId", "9"},
      {"zone", "b"},
      {"agones.dev/last-allocated", "2026-12-15T21:00:00Z"},
  });
  const RoomComponent room = NewAreaRoom();
  RoomComponent expected = TalvorAgones::InitialTemplate();
  expected.EnemiesNgPlusLevel_SetFromGame(4);
  EXPECT_EQ(room, expected);

  const auto invalid =
      capture_->WithTemplate("Invalid room property annotation value for {Key}: {Value}");
  ASSERT_EQ(invalid.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& e : invalid) {
    EXPECT_EQ(e.level, platform::logging::Level::Error);
    keys.push_back(Text(e, "Key"));
  }
  // Annotations live in a protobuf map, whose iteration order is unspecified, so the keys are
  // sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"roomProperty/CheatsAllowed", "roomProperty/GourdAllowed",
                                      "roomProperty/LevelId", "roomProperty/TournamentRounds"}));
  const auto unknown = capture_->WithTemplate("Unknown room property annotation: {Key}");
  ASSERT_EQ(unknown.size(), 2u);
  std::vector<std::string> unknownKeys{Text(unknown[0], "Key"), Text(unknown[1], "Key")};
  std::sort(unknownKeys.begin(), unknownKeys.end());
  EXPECT_EQ(unknownKeys, (std::vector<std::string>{"roomProperty/", "roomProperty/Weather"}));
  // Keys outside the three kinds are ignored silently: six lines in all.
  EXPECT_EQ(capture_->Events().size(), 6u);
}

TEST_F(TalvorAgonesTest, LabelsComeAfterAnnotationsAndEachChangeStays) {
  // Both maps hold the same keys with opposite values, so the result shows which is applied last.
  // Were labels read first, cheats would end up on and chat off.
  Allocate({{"roomProperty/CheatsAllowed", "true"}, {"region", "Kelvane"}},
           {{"roomProperty/CheatsAllowed", "false"}, {"region", "EuWest"}});
  RoomComponent room = NewAreaRoom();
  EXPECT_FALSE(room.cheatsAllowed);
  EXPECT_TRUE(room.chatEnabled);
  // Cheats went on and off again: the bit stays marked.
  EXPECT_EQ(room.dirtyMask & 0x80, 0x80);
  // A later update changes only what it names.
  Allocate({{"roomProperty/LevelId", "8"}});
  room = NewAreaRoom();
  EXPECT_EQ(room.levelId, 8);
  // The latest allocation did not mention cheats, so the value comes from the first one: the
  // template is carried over, not rebuilt.
  EXPECT_FALSE(room.cheatsAllowed);
}

TEST_F(TalvorAgonesTest, TheTemplateIsOnlyTouchedOnTheRelayThread) {
  Agones();
  // The test thread plays the relay thread from here on.
  composition_.EcsLoop().Scheduler().BindToCurrentThread();
  // Raising from a thread other than the bound one forces the change through the scheduler's
  // queue.
  std::thread orchestrator([&] {
    manager_.OnServerAlloc.Raise(Allocation({{"roomProperty/LevelId", "5"}, {"serverId", "3"}}));
  });
  // After the join the event has been fully raised, so an untouched template means the change is
  // queued, not that the thread is late.
  orchestrator.join();
  EXPECT_EQ(Agones().RoomTemplate(), TalvorAgones::InitialTemplate());
  EXPECT_EQ(info_.ServerId(), -1);
  // Runs the queued change on this thread; only now do the template and the server id move.
  EXPECT_TRUE(composition_.EcsLoop().Scheduler().Update());
  EXPECT_EQ(Agones().RoomTemplate().levelId, 5);
  EXPECT_EQ(info_.ServerId(), 3);
  composition_.EcsLoop().Scheduler().Unbind();
}

TEST_F(TalvorAgonesTest, DisposeDetachesAndDropsWhatIsStillQueued) {
  Agones();
  composition_.EcsLoop().Scheduler().BindToCurrentThread();
  std::thread orchestrator([&] {
    manager_.OnServerAlloc.Raise(Allocation({{"roomProperty/LevelId", "5"}}));
  });
  orchestrator.join();
  // The level change is already queued at this point, so the following Update would apply it if
  // Dispose did not cancel it.
  Agones().Dispose();
  composition_.EcsLoop().Scheduler().Update();
  composition_.EcsLoop().Scheduler().Unbind();
  EXPECT_FALSE(manager_.OnServerAlloc.HasHandlers());
  // Getting the game defaults, not the initial template, shows that the area-created subscription
  // is gone as well as the allocation one.
  EXPECT_EQ(NewAreaRoom(), TalvorAreaRegistration::DefaultRoom());
  agones_.reset();
}

TEST_F(TalvorAgonesTest, FedByTheManagerWithTheLocalSdk) {
  NoExit exit;
  relay::agones::DebugAgonesSdk sdk(
      exit, [] { return std::uint64_t{1}; }, [](std::chrono::milliseconds) {});
  relay::agones::ShutdownHelper helper(sdk, composition_.Relay(),
                                       platform::logging::Logger("RelayServer"));
  relay::agones::AgonesServerManager manager(composition_.Relay(), sdk, info_, helper,
                                             platform::logging::Logger("RelayServer"));
  // Has to subscribe before OnServerStarted is raised, because the allocation arrives during that
  // call and would otherwise be missed. This test uses its own object and leaves the fixture's
  // unbuilt, so only one sets up new areas.
  TalvorAgones agones(manager, composition_.State(), info_, composition_.EcsLoop(),
                      platform::logging::Logger("RelayServer"));
  // The watch registration delivers the local SDK's fixed game server at once.
  composition_.Relay().OnServerStarted.Raise();
  const RoomComponent room = NewAreaRoom();
  EXPECT_EQ(room.levelId, 1);
  EXPECT_EQ(room.tournamentRounds, 3);
  EXPECT_EQ(room.enemiesNgPlusLevel, 0);
  EXPECT_TRUE(room.gourdAllowed && room.consumablesAllowed && room.immobilizeAllowed &&
              room.phantomRushAllowed && room.cheatsAllowed && room.antiStallEnabled &&
              room.chatEnabled);
  // The local game server leads to no server id being set, so the holder still has its initial -1.
  EXPECT_EQ(info_.ServerId(), -1);
  const auto region = capture_->WithTemplate("Region set to {Region}, ChatEnabled={ChatEnabled}");
  ASSERT_EQ(region.size(), 1u);
  EXPECT_EQ(Text(region[0], "Region"), "EuWest");
  // Raised while the manager, helper and SDK are still alive, since these locals are destroyed
  // when the test returns.
  composition_.Relay().OnServerStopped.Raise();
}

}  // namespace
}  // namespace talvor::server
