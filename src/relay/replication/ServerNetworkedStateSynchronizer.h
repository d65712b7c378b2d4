#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "multiplayer/JobRegistry.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/ServerEventHeader.h"
#include "platform/ecs/System.h"
#include "platform/host/Clock.h"
#include "platform/io/ByteReader.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerState.h"
#include "relay/server/BadInputLog.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/ServerEventHandlerTable.h"

namespace relay {

// The relay's end of replication: builds the "Sync" system group (entity-created, snapshot,
// ownership, then one delta system per networked component in number order), handles the
// clients' EcsDelta (250), EcsCreateEntity (248) and EcsDeleteEntity (247) messages, and
// announces every networked entity the server deletes on its own.
//
// A client's 248 is checked whole before anything is forwarded or applied: every record must
// name the sender as creator and owner and a registered archetype that is not a scope
// archetype, and a named scope must be a live scope entity of an area the sender is in or of
// the sender's own player. Its snapshot body is applied only to the entities it creates.
//
// Which area or player a scope entity stands for is taken from the server state's own tables,
// never from the scope components: those are server-authored, and a client's delta to them is
// refused. Entities a client creates outside any scope outlive it, so each creator may hold
// only a budget of them. Every refusal, and every message too short for its fields, goes to
// one capped bad-input log.
class ServerNetworkedStateSynchronizer {
 public:
  static constexpr std::string_view kSyncGroupName = "Sync";
  // Forwarded copies start in a writer of this capacity.
  static constexpr std::size_t kForwardWriterCapacity = 64;
  // Live entities outside any scope that one player may have created.
  static constexpr std::int32_t kDefaultGlobalEntityBudget = kDefaultMaxGlobalEntitiesPerPlayer;

  ServerNetworkedStateSynchronizer(
      const multiplayer::NetworkedComponentRegistry& netComponentRegistry,
      IRelayServer& relayServer, ServerEventHandlerTable& handlers, ServerState& state,
      multiplayer::JobRegistry& jobRegistry, multiplayer::INetworkedEntityManager& netEntity,
      ServerEcsUpdateLoop& ecsLoop, platform::logging::Logger logger,
      std::int32_t globalEntityBudget = kDefaultGlobalEntityBudget,
      const platform::host::IClock& clock = platform::host::SystemClock());
  ~ServerNetworkedStateSynchronizer();
  ServerNetworkedStateSynchronizer(const ServerNetworkedStateSynchronizer&) = delete;
  ServerNetworkedStateSynchronizer& operator=(const ServerNetworkedStateSynchronizer&) = delete;

  platform::ecs::SystemGroup& SyncGroup() const { return *group_; }

  void OnEcsDeltaMessageHandler(const multiplayer::ServerEventHeader& header,
                                platform::io::ByteReader& reader);
  void OnEcsCreateEntityMessageHandler(const multiplayer::ServerEventHeader& header,
                                       platform::io::ByteReader& reader);
  void OnEcsDeleteEntityMessageHandler(const multiplayer::ServerEventHeader& header,
                                       platform::io::ByteReader& reader);
  void OnEntityDeleteHandler(platform::ecs::Entity entity, multiplayer::NetworkId id);

  // True on this thread while it applies a client's change.
  static bool IsApplyingRemoteChange();

  // Live entities outside any scope that `creator` created, as counted against its budget.
  std::int32_t GlobalEntitiesOf(multiplayer::PlayerId creator) const;
  const BadInputLog& BadInput() const { return badInput_; }

  // Takes the group out of the world, stops announcing deletions and stops handling the
  // three codes (other handlers of those slots stay). Idempotent.
  void Dispose();

 private:
  struct CreateScope {
    bool found = false;
    platform::ecs::Entity entity;
    std::optional<multiplayer::AreaId> area;
    std::optional<multiplayer::PlayerId> player;
  };
  struct DeleteScope {
    bool exists = false;
    bool found = false;
    multiplayer::PlayerId owner;
    bool isScopeEntity = false;
    std::optional<multiplayer::AreaId> area;
    std::optional<multiplayer::PlayerId> player;
    platform::ecs::Entity entity;
    std::optional<platform::ecs::Entity> scopeEntity;
  };
  // Why a client's 248 is refused; empty when it passes.
  std::optional<std::string_view> CheckCreate(multiplayer::PlayerId sender,
                                              multiplayer::NetworkId scopeId,
                                              platform::io::ByteReader records, CreateScope& scope);
  DeleteScope LookUpDeleteScope(multiplayer::NetworkId id);
  // Applies a checked 248 (the reader after its scope id) and forwards it to the scope, with
  // the entities it made as what the forward introduces.
  void ApplyCreate(platform::io::ByteReader& reader, const CreateScope& scope,
                   multiplayer::NetworkId scopeId, multiplayer::PlayerId sender);
  void ForwardCreate(const platform::io::ByteReader& body, const CreateScope& scope,
                     multiplayer::NetworkId scopeId, multiplayer::PlayerId sender);
  void ApplyDelta(platform::io::ByteReader& reader, multiplayer::PlayerId sender);
  void ApplyDelete(multiplayer::NetworkId id);
  // The area or player a live scope entity stands for, from the server state's tables.
  std::optional<multiplayer::AreaId> ScopeArea(platform::ecs::Entity scope) const;
  std::optional<multiplayer::PlayerId> ScopePlayer(platform::ecs::Entity scope) const;
  void Refuse(multiplayer::RelayMessageCode code, multiplayer::PlayerId sender,
              std::string_view reason);
  void RefuseMalformed(multiplayer::RelayMessageCode code, multiplayer::PlayerId sender,
                       const std::exception& error);

  IRelayServer& relayServer_;
  ServerState& state_;
  multiplayer::JobRegistry& jobRegistry_;
  multiplayer::INetworkedEntityManager& netEntity_;
  ServerEcsUpdateLoop& ecsLoop_;
  platform::logging::Logger logger_;
  platform::ecs::SystemGroup* group_ = nullptr;
  // The group once taken out of the world: its systems stay alive with this object.
  std::unique_ptr<platform::ecs::SystemBase> removedGroup_;
  std::optional<multiplayer::INetworkedEntityManager::SubscriptionId> deleteSubscription_;
  // The table's slots cannot drop one callback, so installed callbacks go through this
  // switch; Dispose turns it off.
  std::shared_ptr<ServerNetworkedStateSynchronizer*> self_;
  platform::io::ByteWriter deleteWriter_;
  platform::io::ByteWriter createWriter_;
  std::vector<platform::ecs::Entity> created_;
  BadInputLog badInput_;
  // Networked component numbers that only the server writes (the scope components).
  std::array<bool, multiplayer::kMaxNetworkedComponentTypes> serverAuthored_{};
  std::int32_t globalEntityBudget_;
  // Per creator, its live entities outside any scope; entries at zero are erased, so the map
  // holds at most one entry per creator with such an entity.
  std::unordered_map<multiplayer::PlayerId, std::int32_t> globalEntities_;
};

}  // namespace relay
