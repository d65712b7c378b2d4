#pragma once

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "multiplayer/JobRegistry.h"
#include "multiplayer/QueryCacheHelper.h"
#include "multiplayer/SendContext.h"
#include "platform/ecs/System.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetPeer.h"
#include "relay/replication/ServerState.h"

namespace relay {

// Brings newcomers up to date with EcsSnapshot messages: the global snapshot to every newly
// connected player, the area snapshot (its scope entity first) to every joiner, and each
// joiner's player-scope snapshot to the other members of its area. Newcomers wait in the
// pending lists, filled from ServerState's events, until the next update.
//
// A snapshot leaves through ServerState's outbox: whole when it is small and its recipient
// has room and nothing queued, in parts otherwise (see ReplicationOutbox), behind whatever
// the recipient still waits for. The outbox's queues are served at the end of every update.
class ServerSendSnapshotSystem : public platform::ecs::QuerySystem {
 public:
  ServerSendSnapshotSystem(platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobRegistry,
                           ServerState& state, platform::logging::Logger logger);
  ~ServerSendSnapshotSystem() override;

  void OnPlayerConnectedHandler(multiplayer::PlayerId player, platform::ecs::Entity scope);
  void OnPlayerDisconnectedHandler(multiplayer::PlayerId player, platform::ecs::Entity scope,
                                   platform::transport::DisconnectReason reason);
  // Throws std::logic_error when the player already waits for that area.
  void OnPlayerJoinedAreaHandler(multiplayer::PlayerId player, multiplayer::AreaId area);
  void OnPlayerLeftAreaHandler(multiplayer::PlayerId player, multiplayer::AreaId area);
  // Unsubscribes the four handlers. Idempotent.
  void Dispose();

  std::size_t PendingGlobalCount() const;
  std::size_t PendingAreaCount() const;

  static constexpr std::size_t kWholeSnapshotBytes = ReplicationOutbox::kWholeSnapshotBytes;
  static constexpr std::size_t kWholeSnapshotEntities = ReplicationOutbox::kWholeSnapshotEntities;
  static constexpr std::size_t kPartEntities = ReplicationOutbox::kPartEntities;
  static constexpr std::size_t kStreamQueueFill = ReplicationOutbox::kStreamQueueFill;

 protected:
  void OnUpdate() override;

 private:
  enum class BatchKind { None, Global, Area };
  BatchKind TakeBatch(multiplayer::AreaId& area, platform::ecs::Entity& areaScope);
  platform::ecs::Query BuildQuery(const multiplayer::SendContext& context);
  void WriteScopeSnapshot(multiplayer::NetworkId scopeId, const multiplayer::SendContext& context,
                          const platform::ecs::Entity* leadingScope);
  // Sends the written snapshot (whole when wholeWritten_) of `scope` (null: global) to the
  // recipient through the outbox; `entities` is taken once per snapshot, on first need.
  void Deliver(multiplayer::PlayerId recipient, platform::ecs::Entity scope, bool leadWithScope,
               const multiplayer::SendContext& context, ReplicationOutbox::EntityList& entities);

  multiplayer::JobRegistry& jobRegistry_;
  ServerState& state_;
  platform::logging::Logger logger_;
  multiplayer::ScopeQueryCache cache_;

  mutable std::mutex pendingLock_;  // guards the three pending collections
  std::vector<multiplayer::PlayerId> pendingGlobalPlayers_;
  std::vector<multiplayer::AreaId> pendingAreas_;
  std::unordered_map<multiplayer::AreaId, std::vector<multiplayer::PlayerId>> pendingAreaJoiners_;

  // Scratch reused by every update; the relay thread is the only user.
  platform::io::ByteWriter writer_;
  std::vector<multiplayer::PlayerId> recipients_;
  std::vector<platform::ecs::Entity> recipientScopes_;
  std::vector<multiplayer::PlayerId> othersScratch_;
  std::vector<multiplayer::PlayerId> droppedPlayers_;
  std::vector<multiplayer::AreaId> droppedAreas_;
  std::vector<RelayEventToken> tokens_;
  // Whether writer_ holds the whole snapshot (false when it was too large to write whole).
  bool wholeWritten_ = false;
};

}  // namespace relay
