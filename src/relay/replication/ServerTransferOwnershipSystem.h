#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/QueryCacheHelper.h"
#include "multiplayer/SendContext.h"
#include "multiplayer/Store.h"
#include "platform/ecs/System.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "relay/replication/ServerState.h"

namespace relay {

// Entities whose owner changed when a player left an area.
struct OwnershipTransfer {
  std::vector<multiplayer::NetworkId> Entities;
  // The same entities' handles, in the same order.
  std::vector<platform::ecs::Entity> Handles;
  multiplayer::AreaId Area;
  multiplayer::PlayerId NewOwner;
};

// When a player leaves an area, hands its entities there to the first remaining member at
// once and tells the area at the next update (EcsChangeOwnership); entities that refuse a
// transfer are deleted at the next update instead.
class ServerTransferOwnershipSystem : public platform::ecs::QuerySystem {
 public:
  ServerTransferOwnershipSystem(multiplayer::Store& world, ServerState& state,
                                platform::logging::Logger logger);
  ~ServerTransferOwnershipSystem() override;

  void OnPlayerLeftAreaHandler(multiplayer::PlayerId leaver, multiplayer::AreaId area);
  // Unsubscribes. Idempotent.
  void Dispose();

 protected:
  void OnUpdate() override;

 private:
  platform::ecs::Query BuildQuery(const multiplayer::SendContext& context);

  ServerState& state_;
  platform::logging::Logger logger_;
  multiplayer::ScopeQueryCache cache_;
  std::mutex queueLock_;  // guards the two queues
  // Handles, not bare ids: a queued deletion of an entity that is gone by then must never
  // hit a later entity that reuses its slot.
  std::deque<platform::ecs::Entity> pendingDeletions_;
  std::deque<OwnershipTransfer> pendingTransfers_;
  platform::io::ByteWriter writer_;
  std::vector<ReplicationOutbox::Record> records_;
  RelayEventToken token_ = 0;
};

}  // namespace relay
