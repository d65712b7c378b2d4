#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "multiplayer/DefaultArchetypes.h"
#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/SendContext.h"
#include "platform/ecs/Entity.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/DisconnectReason.h"
#include "relay/replication/ReplicationOutbox.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// A live area's scope entity.
struct AreaEntry {
  multiplayer::AreaId AreaId;
  platform::ecs::Entity ScopeEntity;
  multiplayer::NetworkId ScopeNetworkId;
};

// A connected player's scope entity.
struct PlayerEntry {
  multiplayer::PlayerId PlayerId;
  platform::ecs::Entity ScopeEntity;
  multiplayer::NetworkId ScopeNetworkId;
};

// The world side of the relay's connected players and live areas: each one's scope entity,
// made and ended on the relay's events, and the scoped send operations. Who is connected, in
// which order, and who is in which area is the relay's table's, read where it is asked.
// No lock: entries, sends and events belong to the relay thread.
class ServerState {
 public:
  using DisconnectReason = platform::transport::DisconnectReason;
  using DeliveryMethod = platform::transport::DeliveryMethod;

  ServerState(IRelayServer& relayServer, multiplayer::INetworkedEntityManager& netEntity,
              ServerEcsUpdateLoop& ecsLoop,
              const multiplayer::DefaultAreaArchetypeRegistration& areaArchetype,
              const multiplayer::DefaultPlayerArchetypeRegistration& playerArchetype,
              platform::logging::Logger logger);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Handlers of OnPlayerLeftArea still find the leaver in its area (AreaMembers, PlayerArea),
  // and handlers of OnPlayerDisconnected still find the player in ConnectedPlayers, last: the
  // relay's table keeps the leaver listed as leaving while the relay raises the event.
  RelayEvent<multiplayer::PlayerId, platform::ecs::Entity> OnPlayerConnected;
  RelayEvent<multiplayer::PlayerId, platform::ecs::Entity, DisconnectReason> OnPlayerDisconnected;
  RelayEvent<multiplayer::AreaId, platform::ecs::Entity> OnAreaCreated;
  RelayEvent<multiplayer::AreaId, platform::ecs::Entity> OnAreaDeleted;
  RelayEvent<multiplayer::PlayerId, multiplayer::AreaId> OnPlayerJoinedArea;
  RelayEvent<multiplayer::PlayerId, multiplayer::AreaId> OnPlayerLeftArea;

  const std::unordered_map<multiplayer::AreaId, AreaEntry>& Areas() const { return areas_; }
  const std::unordered_map<multiplayer::PlayerId, PlayerEntry>& Players() const { return players_; }
  // In connect order.
  const std::vector<multiplayer::PlayerId>& ConnectedPlayers() const;
  // In creation order.
  const std::vector<multiplayer::AreaId>& AreaIds() const;
  // Throw std::out_of_range for a key without an entry.
  const AreaEntry& AreaAt(multiplayer::AreaId area) const;
  const PlayerEntry& PlayerAt(multiplayer::PlayerId player) const;
  // PlayerAt(player).ScopeEntity from a flat table: the replication systems read it for every
  // connected player on every tick. Throws std::out_of_range for a player without an entry.
  platform::ecs::Entity PlayerScope(multiplayer::PlayerId player) const;
  // In join order. Throws std::out_of_range for an area without an entry.
  const std::vector<multiplayer::PlayerId>& AreaMembers(multiplayer::AreaId area) const;
  // Empty while the player is in no area (or not connected).
  std::optional<multiplayer::AreaId> PlayerArea(multiplayer::PlayerId player) const;

  IRelayServer& RelayServer() const { return relayServer_; }
  // What every replication message leaves through: the send operations below, and the
  // senders of snapshots and mass creations.
  ReplicationOutbox& Outbox() { return outbox_; }
  const ReplicationOutbox& Outbox() const { return outbox_; }
  multiplayer::ArchetypeId AreaArchetype() const { return areaArchetype_; }
  multiplayer::ArchetypeId PlayerArchetype() const { return playerArchetype_; }

  // Each leaves through the outbox; `about` names what the message says about which
  // entities (see ReplicationOutbox::About). The server's own sends (sender PlayerId.Server)
  // go to all without a Warning.
  using About = ReplicationOutbox::About;
  void SendToGlobalOthers(multiplayer::PlayerId sender, const platform::io::ByteWriter& writer,
                          DeliveryMethod delivery, const About& about = {});
  void SendToAreaOthers(multiplayer::AreaId area, multiplayer::PlayerId sender,
                        const platform::io::ByteWriter& writer, DeliveryMethod delivery,
                        const About& about = {});
  void SendToPlayerAreaAll(multiplayer::PlayerId player, const platform::io::ByteWriter& writer,
                           DeliveryMethod delivery, const About& about = {});
  void SendToPlayerAreaAllExcept(multiplayer::PlayerId player, multiplayer::PlayerId excepted,
                                 const platform::io::ByteWriter& writer, DeliveryMethod delivery,
                                 const About& about = {});
  void SendToPlayerAreaOthers(multiplayer::PlayerId player, const platform::io::ByteWriter& writer,
                              DeliveryMethod delivery, const About& about = {});
  // Each message to whoever hears of the context's scope (see ScopeRecipients) but the
  // message's `except`, recipient by recipient (ReplicationOutbox::SendEach). On the global
  // scope an `except` that is neither the server nor connected gets SendToGlobalOthers'
  // Warning.
  void SendEachToScopeOthers(const multiplayer::SendContext& context,
                             std::span<const OutboxMessage> messages, DeliveryMethod delivery);
  // Every member of the area (none excepted), through the outbox.
  void SendToAreaAll(multiplayer::AreaId area, const platform::io::ByteWriter& writer,
                     DeliveryMethod delivery, const About& about = {});
  // The members of the player's area, or null (with the Warning) when it is in none.
  const std::vector<multiplayer::PlayerId>* PlayerAreaMembers(multiplayer::PlayerId player) const;
  // Who hears of the context's scope: every connected player, the area's members, or the
  // members of the player's area (null, with the Warning, while it is in none).
  const std::vector<multiplayer::PlayerId>* ScopeRecipients(
      const multiplayer::SendContext& context) const;

  // Unsubscribes from the relay and forgets the entries. Idempotent.
  void Dispose();

 private:
  // The global sends' Warning for a sender that is neither the server nor connected.
  void WarnUnlessConnected(multiplayer::PlayerId sender) const;
  void PlayerConnected(multiplayer::PlayerId player);
  void PlayerDisconnected(multiplayer::PlayerId player, DisconnectReason reason);
  void AreaCreated(multiplayer::AreaId area);
  void AreaDeleted(multiplayer::AreaId area);
  void PlayerJoinedArea(multiplayer::PlayerId player, multiplayer::AreaId area);
  void PlayerLeftArea(multiplayer::PlayerId player, multiplayer::AreaId area);

  IRelayServer& relayServer_;
  // The relay's, for the relay's life.
  const ConnectedPlayerTable& table_;
  multiplayer::INetworkedEntityManager& netEntity_;
  ServerEcsUpdateLoop& ecsLoop_;
  platform::logging::Logger logger_;
  multiplayer::ArchetypeId areaArchetype_;
  multiplayer::ArchetypeId playerArchetype_;

  std::unordered_map<multiplayer::AreaId, AreaEntry> areas_;
  std::unordered_map<multiplayer::PlayerId, PlayerEntry> players_;
  // Each entry's scope entity by PlayerId value, null where none; kept with players_.
  std::vector<platform::ecs::Entity> playerScopes_;
  ReplicationOutbox outbox_;

  std::vector<RelayEventToken> tokens_;
};

}  // namespace relay
