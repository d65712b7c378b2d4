/*
 * Builds the complete server composition in a temporary folder and checks what it wired together,
 * without running the host. The tests cover the ids and slots the game takes in the relay, the
 * order of the hosted services, the orchestrator parts built on request, and configuration faults
 * that must stop the build before the identity file is written. Config and TestSettings supply a
 * valid baseline, and each test changes only what it is about. Hosted services come from a
 * separate AddHostedServices call, which also gives the orchestrator the host it needs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ScopeComponents.h"
#include "platform/config/Binder.h"
#include "platform/config/Configuration.h"
#include "relay/server/ServerEventHandlerTable.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/PlayerComponent.h"
#include "talvor/common/PvpStateComponent.h"
#include "talvor/common/RoomComponent.h"
#include "talvor/server/ServerComposition.h"

namespace talvor::server::test {
namespace {

namespace fs = std::filesystem;

// A folder standing for the executable's, removed at the end.
class ExecutableFolder {
 public:
  ExecutableFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "composition-XXXXXX").string();
    // A constructor that throws gets no destructor call, which is fine here because no folder was
    // made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ExecutableFolder() {
    // With an error_code, remove_all reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Entries in extra replace the defaults with the same key, so a test can override the port or add
// a setting such as Web:Enabled.
platform::config::Configuration Config(platform::config::Settings extra = {}) {
  platform::config::Settings settings{{"Server:Port", "5511"}, {"Telemetry:OptOut", "true"}};
  for (auto& [key, value] : extra) settings[key] = value;
  return platform::config::Configuration(std::move(settings));
}

ServerCompositionSettings TestSettings(const fs::path& folder) {
  ServerCompositionSettings settings;
  settings.executableFolder = folder;
  settings.configureLogging = false;
  // Port 0 asks the system for any free port when a socket is bound, so tests need not compete for
  // the configured 5511. Tests of the configured port must reset this first.
  settings.portOverride = 0;
  return settings;
}

std::vector<std::string> Names(
    const std::vector<std::shared_ptr<platform::host::IHostedService>>& services) {
  std::vector<std::string> names;
  for (const auto& service : services) names.push_back(service->Name());
  return names;
}

TEST(ServerComposition, BuildsTheGameIntoTheRelayInTheFixedOrder) {
  ExecutableFolder folder;
  ServerComposition composition(Config(), TestSettings(folder.Path()));
  auto& relay = composition.Relay();

  // Archetypes: the relay's area and player, then monster, main character and PvP state.
  EXPECT_EQ(relay.AreaArchetype().ArchetypeId().Value(), 0);
  EXPECT_EQ(relay.PlayerArchetype().ArchetypeId().Value(), 1);
  EXPECT_EQ(composition.Game().Archetypes().MonsterArchetype().Value(), 2);
  EXPECT_EQ(composition.Game().Archetypes().MainCharacterArchetype().Value(), 3);
  EXPECT_EQ(composition.Game().Archetypes().PvpStateArchetype().Value(), 4);

  // Components: the two scope components, then the game's 2 to 14.
  auto& net = relay.NetworkedComponents();
  EXPECT_EQ(net.GetNetworkedComponentId<multiplayer::PlayerScopeComponent>().Value(), 0);
  EXPECT_EQ(net.GetNetworkedComponentId<multiplayer::AreaScopeComponent>().Value(), 1);
  // First, middle and last of the game's range: a component added or dropped between them moves
  // the later ids and fails here.
  EXPECT_EQ(net.GetNetworkedComponentId<TamerComponent>().Value(), 2);
  EXPECT_EQ(net.GetNetworkedComponentId<MainCharacterComponent>().Value(), 9);
  EXPECT_EQ(net.GetNetworkedComponentId<PvpStateComponent>().Value(), 14);

  // The game's ahead-of-time registration reached the relay's schema with its index.
  auto& world = relay.World().Wrapped();
  EXPECT_TRUE(world.IsIndexed(world.TypeOf<MainCharacterComponent>()));
  // The contrast case: the index belongs to the main character type, not to every component of the
  // game.
  EXPECT_FALSE(world.IsIndexed(world.TypeOf<HpComponent>()));

  // Replication's group first, the game's last.
  auto& root = relay.World().RootSystemGroup();
  // ASSERT rather than EXPECT, because At(0) and At(1) below need both groups to exist.
  ASSERT_EQ(root.Size(), 2u);
  EXPECT_EQ(root.At(0).Name(), "Sync");
  EXPECT_EQ(root.At(1).Name(), TalvorSystemRegistration::kGroupName);

  // The game's handler fills exactly the slots 150 to 155, and it is bound to the relay.
  for (int code = 150; code <= 155; ++code) {
    EXPECT_TRUE(relay.Relay().ServerEventHandlers.HasHandler(
        static_cast<multiplayer::RelayMessageCode>(code)))
        << code;
  }
  // The neighbours on both sides must be empty, which together with the loop fixes the range's two
  // ends.
  EXPECT_FALSE(relay.Relay().ServerEventHandlers.HasHandler(multiplayer::RelayMessageCode(149)));
  EXPECT_FALSE(relay.Relay().ServerEventHandlers.HasHandler(multiplayer::RelayMessageCode(156)));
  EXPECT_NE(composition.Game().ServerRpc().Handler(), nullptr);

  // The server's identity was made beside the executable.
  EXPECT_TRUE(fs::exists(folder.Path() / "data" / "serverlist-uuid"));
}

TEST(ServerComposition, HostedServicesComeInStartOrderAndTheOrchestratorIsNeverBuilt) {
  struct Case {
    const char* webEnabled;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> relayServices{"tracing", "SelfHostedConnectionValidator",
                                               "server-list reporter",
                                               "RelayServerBackgroundService"};
  // The database is migrated before the relay starts, the web host started after it.
  std::vector<std::string> withWeb{"tracing", "web database migration"};
  // Skips the relay's own "tracing", already placed at the front. The result is six services:
  // tracing, migration, validator, reporter, relay, web host.
  withWeb.insert(withWeb.end(), relayServices.begin() + 1, relayServices.end());
  withWeb.push_back("web hosted service");
  // With the web part off, exactly the relay's four services remain, in the same order.
  for (const Case& c : {Case{"true", withWeb}, Case{"false", relayServices}}) {
    ExecutableFolder folder;
    ServerComposition composition(Config({{"Web:Enabled", c.webEnabled}}),
                                  TestSettings(folder.Path()));
    platform::host::Host host;
    EXPECT_EQ(Names(composition.AddHostedServices(host)), c.expected) << c.webEnabled;
    // Registering the orchestrator must not construct any of its parts, even after the hosted
    // services have been added.
    EXPECT_EQ(composition.Orchestrator().ConstructedCount(), 0u);
  }
}

TEST(ServerComposition, TheRegisteredOrchestratorPartsCanBeBuiltOnRequest) {
  ExecutableFolder folder;
  ServerComposition composition(Config(), TestSettings(folder.Path()));
  auto& orchestrator = composition.Orchestrator();
  // Fails because no host has been handed over yet; AddHostedServices below does that and must
  // come before any part that needs the SDK.
  EXPECT_THROW(orchestrator.Sdk(), std::logic_error) << "the SDK needs the host's lifetime";
  platform::host::Host host;
  composition.AddHostedServices(host);
  // Asking for the manager also builds what it depends on, five parts in all.
  orchestrator.Manager();
  EXPECT_EQ(orchestrator.ConstructedCount(), 5u);
  orchestrator.Allocation();
  // One more, not a second set: the allocation part reuses those already built.
  EXPECT_EQ(orchestrator.ConstructedCount(), 6u);
  // Repeated requests return the same object.
  EXPECT_EQ(&orchestrator.Manager(), &orchestrator.Manager());
}

TEST(ServerComposition, ConfigurationFaultsEndTheBuildBeforeAnyIdentityOrSocket) {
  struct Case {
    const char* name;
    platform::config::Settings settings;
    const char* message;
  };
  // 65536 is one above the largest 16-bit port. The last case only requires that the message names
  // the faulty key, while the others look for the relay's port message.
  const std::vector<Case> cases{
      {"no port", {{"Server:Password", "x"}}, relay::kPortErrorMessage.data()},
      {"zero port", {{"Server:Port", "0"}}, relay::kPortErrorMessage.data()},
      {"port too large", {{"Server:Port", "65536"}}, relay::kPortErrorMessage.data()},
      {"not a number", {{"Server:Port", "many"}}, "Server:Port"},
  };
  for (const Case& c : cases) {
    ExecutableFolder folder;
    auto settings = TestSettings(folder.Path());
    // Without the override the port has to come from the configuration under test.
    settings.portOverride.reset();
    try {
      // Passes the case's settings directly, since Config() would fill in a valid port and hide
      // the "no port" case.
      ServerComposition composition(platform::config::Configuration(c.settings), settings);
      // Reached only if nothing was thrown. The try block stands in for EXPECT_THROW because the
      // message text is checked too.
      ADD_FAILURE() << c.name << ": the composition was built";
    } catch (const platform::config::ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    // The port must be checked before the identity is created, so a refused start leaves no file.
    EXPECT_FALSE(fs::exists(folder.Path() / "data" / "serverlist-uuid")) << c.name;
  }
}

TEST(ServerComposition, AWebSwitchThatIsNotABooleanIsRefused) {
  ExecutableFolder folder;
  // The baseline port is valid, so the web switch is the only fault.
  EXPECT_THROW(
      {
        ServerComposition composition(Config({{"Web:Enabled", "maybe"}}),
                                      TestSettings(folder.Path()));
      },
      platform::config::ConfigurationError);
  // Refused before the server's identity was made: the failed start leaves no file behind.
  EXPECT_FALSE(fs::exists(folder.Path() / "data" / "serverlist-uuid"));
}

// The game's RPC registration used to empty the whole slots 150 to 155 on DeInitRpc, taking
// with it any handler another part had combined into them. It takes out only its own.
TEST(ServerComposition, DeInitRpcRemovesOnlyTheGamesOwnHandlers) {
  ExecutableFolder folder;
  ServerComposition composition(Config(), TestSettings(folder.Path()));
  auto& table = composition.Relay().Relay().ServerEventHandlers;
  const auto code = static_cast<multiplayer::RelayMessageCode>(152);
  int foreignCalls = 0;
  // Added after the composition, so slot 152 already holds the game's handler and now carries two.
  table.Add(code,
            [&](relay::IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader&,
                platform::io::ByteReader&) { ++foreignCalls; });
  composition.Game().ServerRpc().DeInitRpc();
  for (int c = 150; c <= 155; ++c) {
    // Slot 152 stays filled by the foreign handler alone; the other five must be empty.
    EXPECT_EQ(table.HasHandler(static_cast<multiplayer::RelayMessageCode>(c)), c == 152) << c;
  }
  // Invoke needs some context to pass on; the foreign handler ignores it, as it does the header
  // and the reader.
  struct NoContext : relay::IRelayServerNetworkThreadContext {
    std::size_t ConnectedPlayerCount() const override { return 0; }
  } context;
  const std::vector<std::uint8_t> bytes{5, 0, 0, 0, 3, 0};
  platform::io::ByteReader reader(bytes.data(), bytes.size());
  // True shows that a handler was found, and a count of exactly 1 that it ran once.
  EXPECT_TRUE(table.Invoke(context, multiplayer::ServerEventHeader{code, multiplayer::PlayerId(1)},
                           reader));
  EXPECT_EQ(foreignCalls, 1) << "only the foreign handler is left to run";
}

}  // namespace
}  // namespace talvor::server::test
