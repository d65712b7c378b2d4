/*
 * Builds the server's replication stack as one object around a relay that records sends instead of
 * using a network. A test changes the world through relay events or through client messages given
 * to Receive, calls Update to run the systems, and then reads relay.sent or the entities. Update
 * calls the loop directly, so it needs no clock step; tests of the loop's timing advance the
 * manual clock and raise the relay's update event instead.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ReplicationTestWorld.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/io/Guid.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerNetworkedStateSynchronizer.h"
#include "relay/replication/ServerSendComponentDeltaSystem.h"
#include "relay/replication/ServerState.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/ServerEventHandlerTable.h"
#include "support/ManualClock.h"
#include "support/TableKeepingRelay.h"

// The world side of the relay over a recording stand-in for the relay server: the stand-in keeps
// the relay's table of players as the relay does, and each send is kept with its recipients so
// a test can tell who received which bytes.
namespace relay_test {

using multiplayer::AreaId;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using platform::transport::DeliveryMethod;

struct SentMessage {
  std::vector<PlayerId> recipients;
  std::vector<std::uint8_t> bytes;
  DeliveryMethod delivery;
  // The first byte of a message is its code; an empty message reads as 0.
  std::uint8_t Code() const { return bytes.empty() ? 0 : bytes[0]; }
  bool Reaches(PlayerId p) const {
    for (auto r : recipients) {
      if (r == p) return true;
    }
    return false;
  }
};

// Sends are recorded within the call and delivered to nobody. A client's reply therefore has to be
// written by the test and passed to Receive.
class RecordingRelayServer : public relay::testing::TableKeepingRelay {
 public:
  void KickPlayer(const platform::io::Guid& user, std::uint8_t reason) override {
    kicks.emplace_back(user, reason);
  }
  // A player's peer queue as `rooms` says; players not in it have no budget.
  std::optional<platform::transport::SendRoom> QueueRoom(PlayerId player) const override {
    const auto it = rooms.find(player);
    if (it == rooms.end()) return std::nullopt;
    return it->second;
  }
  void SendToAll(const std::vector<PlayerId>& targets, const platform::io::ByteWriter& writer,
                 DeliveryMethod delivery) override {
    Record(targets, nullptr, writer, delivery);
  }
  void SendToAllExcept(const std::vector<PlayerId>& targets, PlayerId except,
                       const platform::io::ByteWriter& writer, DeliveryMethod delivery) override {
    Record(targets, &except, writer, delivery);
  }
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod delivery) const override {
    // No value here means no size limit for reliable ordered messages. Other deliveries report
    // maxUnreliable, which a test may change or empty.
    if (delivery == DeliveryMethod::ReliableOrdered) return std::nullopt;
    return maxUnreliable;
  }

  std::optional<std::int32_t> maxUnreliable = 1023;
  std::vector<SentMessage> sent;
  std::map<PlayerId, platform::transport::SendRoom> rooms;
  std::vector<std::pair<platform::io::Guid, std::uint8_t>> kicks;

  // A send whose target list is empty, or names only the excluded player, is still stored in sent
  // but is skipped here. The results are copies, so they stay valid after sent is cleared.
  std::vector<SentMessage> WithCode(std::uint8_t code) const {
    std::vector<SentMessage> out;
    for (const auto& m : sent) {
      if (m.Code() == code && !m.recipients.empty()) out.push_back(m);
    }
    return out;
  }

 private:
  void Record(const std::vector<PlayerId>& targets, const PlayerId* except,
              const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
    SentMessage m;
    for (auto t : targets) {
      // Target order is kept: {1, 2, 3} except 2 is recorded as {1, 3}. Tests compare recipient
      // lists in order.
      if (except == nullptr || t != *except) m.recipients.push_back(t);
    }
    // Copies the bytes, so the record does not depend on the writer after the call.
    m.bytes.assign(writer.Data().begin(), writer.Data().end());
    m.delivery = delivery;
    sent.push_back(std::move(m));
  }
};

class ServerWorld {
 public:
  // The budget is the number of live entities outside any scope that one creator may hold. With a
  // budget of 3, a player holding 2 is refused a message that creates 2 more.
  explicit ServerWorld(std::int32_t globalEntityBudget =
                           relay::ServerNetworkedStateSynchronizer::kDefaultGlobalEntityBudget)
      : registrar(schemaBuilder, aotRegistry),
        wrapped(registrar.Schema()),
        store(wrapped, archetypeList),
        manager(store, local, logger),
        jobs(netRegistry, manager, local, logger),
        loop(store, relay, logger, clock),
        state(relay, manager, loop, areaArchetype, playerArchetype, logger),
        sync(netRegistry, relay, handlers, state, jobs, manager, loop, logger, globalEntityBudget) {
    // Done in the body because the relay is constructed before the loop whose scheduler it needs.
    relay.HandOverThrough(loop.Scheduler());
  }

  // Relay events, with the relay's table changed first, as the relay raises them on its thread.
  void Connect(std::uint16_t p) { relay.Connect(PlayerId(p), guid); }
  // Leaves the player's area first.
  void Disconnect(std::uint16_t p) {
    relay.Disconnect(PlayerId(p), guid,
                     platform::transport::DisconnectReason::RemoteConnectionClose);
  }
  // Creates the area when it is not live; leaves another area first.
  void Join(std::uint16_t p, std::uint16_t a) { relay.Join(PlayerId(p), AreaId(a)); }
  // Ends the area when the player was its last member.
  void Leave(std::uint16_t p) { relay.Leave(PlayerId(p)); }
  // A client's message with its code first, dispatched as the relay does.
  void Receive(std::uint16_t sender, const platform::io::ByteWriter& message) {
    platform::io::ByteReader reader(message.Data());
    // Takes the code off first, so the handler's reader starts at the second byte. The message
    // must hold at least its code.
    const auto code = static_cast<multiplayer::RelayMessageCode>(reader.ReadU8());
    handlers.Invoke(context, multiplayer::ServerEventHeader{code, PlayerId(sender)}, reader);
  }
  // One run of the systems ("Sync" and whatever follows) with the group's playback.
  void Update() { loop.RunSystems(); }

  // An area lives only while it has members, so call this between the first join and the last
  // leave.
  platform::ecs::Entity AreaScope(std::uint16_t a) const {
    return state.AreaAt(AreaId(a)).ScopeEntity;
  }
  platform::ecs::Entity PlayerScope(std::uint16_t p) const {
    return state.PlayerAt(PlayerId(p)).ScopeEntity;
  }
  // Creates on the server's side, without a client message; the next Update announces the entity.
  // An empty scope makes it global.
  platform::ecs::Entity Make(multiplayer::ArchetypeId archetype,
                             std::optional<platform::ecs::Entity> scope, std::uint16_t owner) {
    return manager.CreateNetworkedEntity(archetype, {}, scope, PlayerId(owner)).entity;
  }
  // Reads the id from the entity's component, so the entity must still be alive. Take the id
  // before a deletion if it is needed afterwards.
  NetworkId IdOf(platform::ecs::Entity e) const {
    return wrapped.Read<multiplayer::MetadataComponent>(e).Id();
  }
  std::optional<platform::ecs::Entity> Find(NetworkId id) {
    platform::ecs::Entity e;
    if (!manager.TryGetEntityByNetworkId(id, e)) return std::nullopt;
    return e;
  }

  // Members are constructed in the order declared here, whatever the initializer list says, and
  // destroyed in reverse. Each one must follow those it refers to: the schema before the entity
  // store, the store before the manager, and the relay and clock before the loop.
  platform::logging::Logger logger{"RelayServer"};
  multiplayer::DefaultAOTRegistration defaultAot;
  GameAOTRegistration gameAot;
  // Holds pointers to the two members above, as the later lists do to theirs, so a copied
  // ServerWorld would still point into the original.
  std::vector<multiplayer::IAOTComponentRegistration*> aotList{&defaultAot, &gameAot};
  multiplayer::AOTComponentRegistry aotRegistry{aotList};
  platform::ecs::SchemaBuilder schemaBuilder;
  multiplayer::AutoAOTRegistrar registrar;
  platform::ecs::EntityStore wrapped;

  multiplayer::DefaultNetworkedComponentRegistration defaultNet;
  GameNetworkedRegistration gameNet;
  std::vector<multiplayer::INetworkedComponentRegistration*> netList{&defaultNet, &gameNet};
  multiplayer::NetworkedComponentRegistry netRegistry{netList};

  GameAreaRegistration gameArea;
  std::vector<multiplayer::IAreaComponentRegistration*> areaList{&gameArea};
  multiplayer::AreaComponentRegistry areaRegistry{areaList};
  multiplayer::PlayerComponentRegistry playerRegistry{};
  multiplayer::DefaultAreaArchetypeRegistration areaArchetype{areaRegistry};
  multiplayer::DefaultPlayerArchetypeRegistration playerArchetype{playerRegistry};
  GameArchetypes game;
  std::vector<multiplayer::IArchetypeRegistration*> archetypeList{&areaArchetype, &playerArchetype,
                                                                  &game};
  multiplayer::Store store;
  multiplayer::ServerPlayerIdProvider local;
  multiplayer::NetworkedEntityManager manager;
  multiplayer::JobRegistry jobs;

  // Declared before the loop, the state and the synchronizer, which all take a reference to it, so
  // it also outlives them.
  RecordingRelayServer relay;
  relay::ServerEventHandlerTable handlers;
  // Passed wherever a test raises a relay event or invokes a handler, in place of the context of
  // the relay's network thread.
  relay::IRelayServerNetworkThreadContext& context{relay.NetworkContext()};
  // Steps the update loop.
  test_support::ManualClock clock;
  // Connect passes this same guid for every player, so the recorded kicks, which hold a guid and a
  // reason, cannot tell players apart.
  platform::io::Guid guid;
  relay::ServerEcsUpdateLoop loop;
  relay::ServerState state;
  relay::ServerNetworkedStateSynchronizer sync;
};

}  // namespace relay_test
