/*
 * Checks what building a relay from a game's registrations yields: fixed archetype and component
 * numbers, the order of RPC setup, event handlers and teardown, the error for a missing port, and
 * the next entity sequence per creator. Each test makes its game, telemetry and options first and
 * the composition after them. The composition works through pointers into the game and its
 * teardown still writes to the game's log, so the game has to outlive it.
 */
#include <gtest/gtest.h>

#include "GameComponents.h"
#include "multiplayer/ScopeComponents.h"
#include "platform/config/Configuration.h"
#include "relay/RelayComposition.h"
#include "relay/replication/ReplicationTestWorld.h"

namespace relay_test {
namespace {

using multiplayer::PlayerId;

// Lets the test invoke relay handlers directly, with no connection behind them.
class RecordingContextForTest : public relay::IRelayServerNetworkThreadContext {
 public:
  std::size_t ConnectedPlayerCount() const override { return 0; }
};

// Two instances register for the same code, 150, so one message shows both that handlers share a
// code and the order they run in. The handler captures `this`, so the object must live as long as
// the handler can be called.
class RecordingRpc : public relay::ServerRpcRegistrationBase {
 public:
  RecordingRpc(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void InitRpc(relay::RpcRelayServer& rpc) override {
    log_.push_back("init " + name_);
    rpc.ServerEventHandlers().Add(
        multiplayer::RelayMessageCode(150),
        [this](relay::IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader&,
               platform::io::ByteReader&) { log_.push_back("rpc " + name_); });
  }
  void DeInitRpc() override { log_.push_back("deinit " + name_); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

struct Game : GameComponents {
  // Declared before the registrations that refer to it, so it is constructed first and destroyed
  // last.
  std::vector<std::string> log;
  RecordingRpc first{log, "first"}, second{log, "second"};

  relay::GameRegistrations Registrations() {
    // The qualified call reaches the base version; an unqualified one would recurse.
    relay::GameRegistrations g = GameComponents::Registrations();
    g.ServerRpcs = {&first, &second};
    return g;
  }
};

TEST(ReplicationComposition, TheBuiltInRegistrationsComeFirstAndFixEveryNumber) {
  Game game;
  NoTelemetry telemetry;
  relay::RelayOptions options{platform::config::Configuration{}};
  {
    relay::RelayComposition c(options, game.Registrations(), telemetry, QuietSettings());
    EXPECT_EQ(c.AreaArchetype().ArchetypeId().Value(), 0);
    EXPECT_EQ(c.PlayerArchetype().ArchetypeId().Value(), 1);
    EXPECT_EQ(game.archetypes.monster.Value(), 2);
    EXPECT_EQ(game.archetypes.hero.Value(), 3);
    auto& net = c.NetworkedComponents();
    EXPECT_EQ(net.GetNetworkedComponentId<multiplayer::PlayerScopeComponent>().Value(), 0);
    EXPECT_EQ(net.GetNetworkedComponentId<multiplayer::AreaScopeComponent>().Value(), 1);
    // The scenario tests write 2 literally for hit points in their raw messages, so a shifted
    // number would break them too.
    EXPECT_EQ(net.GetNetworkedComponentId<HpComponent>().Value(), 2);
    EXPECT_EQ(net.GetNetworkedComponentId<TransformComponent>().Value(), 3);
    // The schema knows the area scope component once although two registrations name it.
    EXPECT_NO_THROW(c.World().Wrapped().TypeOf<multiplayer::AreaScopeComponent>());
    EXPECT_EQ(c.RelayLogger().Category(), "RelayServer");
    // The root group runs "Sync" first; the game adds its own group after it.
    ASSERT_GE(c.World().RootSystemGroup().Size(), 1u);
    EXPECT_EQ(c.World().RootSystemGroup().At(0).Name(), "Sync");

    // RPC registrations are installed in order and share their slot.
    EXPECT_EQ(game.log, (std::vector<std::string>{"init first", "init second"}));
    RecordingContextForTest context;
    // An empty reader is enough because the recording handlers never read the payload.
    platform::io::ByteReader empty;
    c.Relay().ServerEventHandlers.Invoke(
        context, multiplayer::ServerEventHeader{multiplayer::RelayMessageCode(150), PlayerId(1)},
        empty);
    EXPECT_EQ(game.log.back(), "rpc second");
    EXPECT_EQ(game.log[game.log.size() - 2], "rpc first");

    // ServerState's handler on the relay's connect event runs before any added later.
    bool stateFirst = false;
    // Added after the composition is built, so finding the player in the state here proves that
    // the state's own handler ran earlier.
    c.Relay().OnPlayerConnected.Add(
        [&](relay::IRelayServerNetworkThreadContext&, PlayerId p, const platform::io::Guid&) {
          stateFirst = c.State().Players().contains(p);
        });
    c.Relay().OnPlayerConnected.Raise(context, PlayerId(3), platform::io::Guid{});
    EXPECT_TRUE(stateFirst);
    // Leaves only teardown entries for the check after the inner block, where the composition is
    // already destroyed.
    game.log.clear();
  }
  EXPECT_EQ(game.log, (std::vector<std::string>{"deinit second", "deinit first"}));
}

TEST(ReplicationComposition, AMissingPortFailsWithTheBindersMessageBeforeAnySocket) {
  Game game;
  NoTelemetry telemetry;
  relay::RelayOptions options{platform::config::Configuration{}};
  auto settings = QuietSettings();
  settings.PortOverride.reset();
  try {
    relay::RelayComposition c(options, game.Registrations(), telemetry, settings);
    FAIL() << "composition without a port succeeded";
  } catch (const platform::config::ConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), relay::kPortErrorMessage);
  }
  // Installing the RPCs would have logged "init first", so an empty log places the exception
  // before that step.
  EXPECT_TRUE(game.log.empty()) << "nothing of the RPC side was built";
}

}  // namespace
}  // namespace relay_test

namespace relay_test {
namespace {

TEST(ReplicationComposition, TheWorldViewGivesTheNextSequenceOfACreator) {
  Game game;
  NoTelemetry telemetry;
  relay::RelayOptions options{platform::config::Configuration{}};
  relay::RelayComposition c(options, game.Registrations(), telemetry, QuietSettings());
  // Created before any entity exists, so the later answers show that the view reads the world at
  // each call.
  relay::StoreWorldView view(c.World(), c.Ownership());
  EXPECT_EQ(view.NextEntitySequence(PlayerId(5)), 1);
  // The highest sequence is deliberately not the last: 3, 10, 7 must give 11, where last plus one
  // would give 8 and count plus one 4.
  for (std::int32_t sequence : {3, 10, 7}) {
    c.EntityManager().CreateRemoteNetworkedEntity(multiplayer::MetadataComponent::Make(
        multiplayer::NetworkId(PlayerId(5), sequence), game.archetypes.monster, PlayerId(5)));
  }
  EXPECT_EQ(view.NextEntitySequence(PlayerId(5)), 11);
  // Sequences are counted per creator, so player 5's entities leave player 6 starting at 1.
  EXPECT_EQ(view.NextEntitySequence(PlayerId(6)), 1);
  PlayerId owner;
  EXPECT_TRUE(view.TryGetOwner(multiplayer::NetworkId(PlayerId(5), 10), owner));
  EXPECT_EQ(owner, PlayerId(5));
  EXPECT_FALSE(view.TryGetOwner(multiplayer::NetworkId(PlayerId(5), 11), owner));
}

}  // namespace
}  // namespace relay_test
