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
// A snapshot that is small and finds room in its recipient's queue leaves as one message.
// Any other leaves in parts, each a whole EcsSnapshot of some of its entities (an area's
// scope entity first in each): the entities are taken when the snapshot is due, and every
// update writes the next parts from the world as it then is while the recipient's queue
// holds less than kStreamQueueFill. An entity deleted before its part is left out; one
// created meanwhile reaches the recipient by its own entity-created message. Until its part
// has left, the other systems send the recipient nothing about the entity (ServerState's
// Streams()), so the per-peer queue bound holds whatever the world's size. The entity-created
// messages of a mass creation that does not fit a recipient are streams too, served here.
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

  // A snapshot up to this size leaves whole when its recipient's queue has room for it.
  static constexpr std::size_t kWholeSnapshotBytes = 1u << 20;
  // Above this many entities a snapshot is not written whole at all.
  static constexpr std::size_t kWholeSnapshotEntities = 16384;
  // Entities of one part at most (about 35 KB for the game's entities), so that a part
  // always fits a peer's reserve of the queued budget.
  static constexpr std::size_t kPartEntities = 256;
  // A snapshot in parts keeps its recipient's queue topped up to this (at most a quarter of
  // the per-peer bound), and leaves the rest of the bound to the recipient's other traffic.
  static constexpr std::size_t kStreamQueueFill = 1u << 20;
  static std::size_t StreamQueueFill(const platform::transport::SendRoom& room) {
    return std::min(kStreamQueueFill, room.limit / 4);
  }

 protected:
  void OnUpdate() override;

 private:
  enum class BatchKind { None, Global, Area };
  BatchKind TakeBatch(multiplayer::AreaId& area, platform::ecs::Entity& areaScope);
  platform::ecs::Query BuildQuery(const multiplayer::SendContext& context);
  void WriteScopeSnapshot(multiplayer::NetworkId scopeId, const multiplayer::SendContext& context,
                          const platform::ecs::Entity* leadingScope);
  void SendToOne(multiplayer::PlayerId recipient);
  // Sends the written snapshot of `scope` (null: global) to the recipient whole, or starts
  // it in parts over `entities` (taken once per snapshot, on first need).
  void Deliver(multiplayer::PlayerId recipient, platform::ecs::Entity scope, bool leadWithScope,
               const multiplayer::SendContext& context, SnapshotStreams::EntityList& entities);
  // Whether the written message may leave whole to the recipient.
  bool FitsWhole(multiplayer::PlayerId recipient) const;
  // Sends what fits of every snapshot in parts.
  void ServeStreams();
  // True once the stream is done (or its recipient or scope is gone).
  bool ServeStream(SnapshotStreams::Stream& stream);
  // Writes the stream's next part of at most `maxEntities` entities; returns the index after
  // the last entity it took.
  std::size_t WritePart(const SnapshotStreams::Stream& stream, std::size_t maxEntities);
  void DropStreamsOf(multiplayer::PlayerId player, bool keepGlobal);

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
  std::vector<multiplayer::PlayerId> single_;
  std::vector<multiplayer::PlayerId> othersScratch_;
  std::vector<multiplayer::PlayerId> droppedPlayers_;
  std::vector<multiplayer::AreaId> droppedAreas_;
  std::vector<RelayEventToken> tokens_;
  // Whether writer_ holds an unsent whole snapshot (false once it holds a part).
  bool wholeWritten_ = false;
  std::vector<platform::ecs::Entity> partEntities_;
  // The part writer_ holds, so that recipients of one snapshot at the same place share it.
  struct WrittenPart {
    const std::vector<platform::ecs::Entity>* entities = nullptr;
    std::size_t next = 0;
    std::size_t maxEntities = 0;
    std::size_t end = 0;
    platform::ecs::Entity scope;
  } part_;
  // Whether that part holds no entity.
  bool partEmpty_ = false;
};

}  // namespace relay
