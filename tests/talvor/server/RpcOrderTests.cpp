#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "relay/ReplicationScenarioClient.h"
#include "relay/ReplicationScenarioServer.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "support/DelayedLink.h"
#include "support/WaitFor.h"
#include "talvor/server/RelayServerPort.h"
#include "talvor/server/TalvorRpcCodes.h"

// The order in which a newcomer hears the game's server messages beside its snapshot, over real
// UDP against the relay as the executable composes it. None of them names an entity (the chant
// state, the echoed ping, the vote counts of a movie), so none has to wait for the parts that
// bring the world: they go to the peer at once, ahead of the parts still to be written.
namespace talvor::server::test {
namespace {

using relay_test::NetworkId;
using relay_test::Received;
using relay_test::ScenarioClient;
using relay_test::ScenarioServer;

constexpr auto kChant = static_cast<std::uint8_t>(TalvorRpcCode::BeguilingChant);

// About 133 bytes an entity: 10,000 make a global snapshot of about 1.33 MB, sent in parts.
std::string Note(std::size_t i) { return "monster " + std::to_string(i) + std::string(72, '.'); }

bool IsGlobalPart(const Received& m) {
  return m.Code() == 249 &&
         relay_test::ReadEntityMessage(m.bytes).scope == multiplayer::replication::kGlobalScope;
}

TEST(RpcOrder, AGameMessageToANewcomerGoesAheadOfTheSnapshotPartsStillToComeAndNothingIsLost) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr std::size_t kEntities = 10'000;
  relay_test::PopulateMonsters(server, kEntities, Note);

  test_support::DelayedLink link(server.Port(), std::chrono::milliseconds(0));
  ScenarioClient newcomer;
  ASSERT_TRUE(newcomer.Connect(link.Port(), server.Ticket()));
  ASSERT_TRUE(newcomer.WaitFor(IsGlobalPart));
  link.BlockServerSide(true);
  // What the chant system sends, through the game's port to the relay, while the newcomer's
  // snapshot still has parts to go.
  const bool sent = server.OnRelayThread([&](relay::RelayComposition& c) {
    if (c.State().Outbox().Find(newcomer.id, platform::ecs::kNullEntity) == nullptr) return false;
    RelayServerPort port(c.State(), c.World().Wrapped());
    platform::io::ByteWriter chant;
    chant.WriteU8(kChant);
    chant.WriteU8(2);
    return port.SendTo(newcomer.id, chant, platform::transport::DeliveryMethod::ReliableOrdered);
  });
  ASSERT_TRUE(sent) << "the snapshot had left whole";
  link.BlockServerSide(false);

  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        std::set<NetworkId> seen;
        for (const auto& m : newcomer.All()) {
          if (!IsGlobalPart(m)) continue;
          for (const auto& r : relay_test::ReadEntityMessage(m.bytes).records) seen.insert(r.Id());
        }
        return seen.size() >= kEntities;
      },
      std::chrono::seconds(60)));
  const auto all = newcomer.All();
  std::size_t chants = 0, chantAt = all.size(), lastPart = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].Code() == kChant) {
      ++chants;
      chantAt = std::min(chantAt, i);
      EXPECT_EQ(all[i].bytes, (std::vector<std::uint8_t>{kChant, 2}));
    }
    if (IsGlobalPart(all[i])) lastPart = i;
  }
  EXPECT_EQ(chants, 1u);
  EXPECT_LT(chantAt, lastPart) << "the game's message waited for the whole snapshot";
  EXPECT_FALSE(newcomer.Disconnected());
}

}  // namespace
}  // namespace talvor::server::test
