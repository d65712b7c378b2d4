#pragma once

#include "multiplayer/JobRegistry.h"
#include "multiplayer/SendEntityCreatedSystemBase.h"
#include "platform/logging/Logger.h"
#include "relay/replication/ServerState.h"

namespace relay {

// Announces the networked entities the server created since the last update with one
// EcsCreateEntity message per scope: global, each connected player's, each area's. A message
// leaves through ServerState's outbox: one of more entities than a snapshot part holds goes
// whole only to recipients with room for it and nothing queued (as a snapshot does); the
// others get it as a stream of entity-created messages of a part's entities each.
class ServerSendEntityCreatedSystem : public multiplayer::SendEntityCreatedSystemBase {
 public:
  ServerSendEntityCreatedSystem(platform::ecs::EntityStore& store,
                                multiplayer::JobRegistry& jobRegistry, ServerState& state,
                                platform::logging::Logger logger);

 protected:
  void OnUpdate() override;
  std::optional<platform::ecs::QueryFilter> SetupFilter(
      platform::ecs::QueryFilter filter, const multiplayer::SendContext& context) override;
  void CreatePacketHeader(platform::io::ByteWriter& writer,
                          const multiplayer::SendContext& context) override;
  void Send(platform::io::ByteWriter& writer, const multiplayer::SendContext& context) override;
  // As many entities as a snapshot that is never written whole leave only in parts.
  bool WritesWhole(std::size_t count) override;

 private:
  ServerState& state_;
  platform::logging::Logger logger_;
  // The new entities of every player and area scope: only the scopes they name have
  // anything to announce, so the thousands of others are not visited on every update.
  platform::ecs::Query scoped_;
  // Scratch of the relay thread.
  std::vector<multiplayer::PlayerId> recipients_;
  std::vector<platform::ecs::Entity> scopes_;
  // Whether the message being sent was written whole (WritesWhole()).
  bool wholeWritten_ = true;
};

// The scope condition both announcement and snapshot queries share: the entities of the
// context's scope, or for the global context those of no scope that are no area scope
// entity. Throws std::logic_error for a scoped context without a live scope entity.
platform::ecs::QueryFilter& AddScopeCondition(platform::ecs::EntityStore& store,
                                              platform::ecs::QueryFilter& filter,
                                              const multiplayer::SendContext& context);

}  // namespace relay
