/*
 * Reassigns the entities a player owned in an area when it leaves, and later tells the remaining
 * members. The work has two halves joined by two queues under one lock: the leave handler changes
 * owners in the world at once and queues a transfer record, and OnUpdate turns each record into
 * one message. Entities tagged as not transferable take the other queue and are deleted through
 * the command buffer. The area may vanish between the halves, so OnUpdate looks it up again.
 */
#include "relay/replication/ServerTransferOwnershipSystem.h"

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/MetadataSignature.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ReplicationMessages.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"

namespace relay {

using multiplayer::AreaId;
using multiplayer::MetadataComponent;
using multiplayer::PlayerId;
using platform::ecs::Entity;

// The cache obtains its queries from BuildQuery through a lambda that holds this object. The
// subscription comes last, when all members are ready for the handler.
ServerTransferOwnershipSystem::ServerTransferOwnershipSystem(multiplayer::Store& world,
                                                             ServerState& state,
                                                             platform::logging::Logger logger)
    : QuerySystem(world.Wrapped(), "ServerTransferOwnershipSystem",
                  multiplayer::MetadataOnly(world.Wrapped())),
      state_(state),
      logger_(std::move(logger)),
      cache_(world.Wrapped(), [this](const multiplayer::SendContext& c) { return BuildQuery(c); }) {
  token_ = state_.OnPlayerLeftArea.Add(
      [this](PlayerId leaver, AreaId area) { OnPlayerLeftAreaHandler(leaver, area); });
}

ServerTransferOwnershipSystem::~ServerTransferOwnershipSystem() { Dispose(); }

// A token of 0 means not subscribed, so a second call does nothing. Entries still queued are left
// as they are.
void ServerTransferOwnershipSystem::Dispose() {
  if (token_ != 0) state_.OnPlayerLeftArea.Remove(token_);
  token_ = 0;
}

// Selects entities with metadata that were not created locally. An area or player context narrows
// this to entities indexed under its scope entity, and throws without one; the global context
// takes only entities that are in no scope.
platform::ecs::Query ServerTransferOwnershipSystem::BuildQuery(
    const multiplayer::SendContext& context) {
  platform::ecs::QueryFilter filter;
  filter.WithoutTag<multiplayer::LocallyCreatedEntityTag>();
  if (context.Area || context.Player) {
    if (!context.ScopeEntity) throw std::logic_error("A scoped send context needs a scope entity");
    filter.WhereIndexed<multiplayer::InScopeComponent>(*context.ScopeEntity);
  } else {
    filter.WithoutComponent<multiplayer::InScopeComponent>();
  }
  return platform::ecs::Query(Store(), multiplayer::MetadataOnly(Store()), filter);
}

// Returns early, leaving owners as they are, when the area has no entry, nobody else is in it or
// it holds no matching entity.
void ServerTransferOwnershipSystem::OnPlayerLeftAreaHandler(PlayerId leaver, AreaId area) {
  auto found = state_.Areas().find(area);
  if (found == state_.Areas().end()) return;
  const AreaEntry& entry = found->second;
  const PlayerId* newOwner = nullptr;
  // The leaver is still listed while this event runs, so it must be skipped. With members 4, 7, 9
  // in join order, 7 takes over when 4 leaves, and 4 when 9 leaves.
  for (const PlayerId& member : state_.AreaMembers(area)) {
    if (member != leaver) {
      newOwner = &member;
      break;
    }
  }
  if (newOwner == nullptr) return;
  platform::ecs::Query& query =
      cache_.GetQuery(multiplayer::SendContext::FromArea(area, entry.ScopeEntity));
  const std::size_t count = query.Count();
  if (count == 0) return;
  OwnershipTransfer transfer{{}, {}, area, *newOwner};
  transfer.Entities.reserve(count);
  transfer.Handles.reserve(count);
  auto& store = Store();
  const auto disallowed = store.TypeOf<multiplayer::DisallowOwnershipTransferTag>();
  std::vector<Entity> deletions;
  // Owners are overwritten in place during the walk, while deletions are only collected. Ids and
  // handles are pushed together, so the same index means the same entity in both lists.
  query.Walk([&](platform::ecs::Archetype& a, std::size_t row) {
    auto& metadata =
        *static_cast<MetadataComponent*>(a.ColumnOf(store.TypeOf<MetadataComponent>())->At(row));
    if (metadata.Owner() != leaver) return;
    const Entity entity = a.EntityAt(row);
    if (a.GetSignature().test(disallowed)) {
      logger_.Debug("Entity {EntityId} queued for deletion due to disallowed ownership transfer",
                    entity.ToString());
      deletions.push_back(entity);
    } else {
      metadata.SetOwner(*newOwner);
      transfer.Entities.push_back(metadata.Id());
      transfer.Handles.push_back(entity);
    }
  });
  // The lock covers only the pushes, not the walk before them.
  std::lock_guard lock(queueLock_);
  for (const Entity e : deletions) pendingDeletions_.push_back(e);
  pendingTransfers_.push_back(std::move(transfer));
}

// Drains the deletions first, under the lock, then the transfers one at a time.
void ServerTransferOwnershipSystem::OnUpdate() {
  auto& commands = Commands();
  std::unique_lock lock(queueLock_);
  while (!pendingDeletions_.empty()) {
    const Entity entity = pendingDeletions_.front();
    pendingDeletions_.pop_front();
    logger_.Debug("Entity {EntityId} is being deleted due to being orphaned", entity.ToString());
    // The command buffer skips a handle whose entity is gone, whatever now uses its slot.
    commands.Delete(entity);
  }
  while (!pendingTransfers_.empty()) {
    OwnershipTransfer transfer = std::move(pendingTransfers_.front());
    pendingTransfers_.pop_front();
    // The record has been moved out and popped, so nothing here refers to the queue while the lock
    // is released for sending. It is taken again before the loop tests the queue.
    lock.unlock();
    auto found = state_.Areas().find(transfer.Area);
    if (found == state_.Areas().end()) {
      // Everyone left before this update: nobody remains to be told.
      logger_.Debug("Dropping area {AreaId} ownership transfer: the area is gone", transfer.Area);
    } else {
      writer_.Reset();
      multiplayer::replication::WriteChangeOwnership(writer_, transfer.NewOwner, transfer.Entities);
      logger_.Information(
          "Sending area {AreaId} ownership transfer: {PlayerId} now owns {Entities} more entities",
          transfer.Area, transfer.NewOwner, transfer.Entities.size());
      // A member whose area snapshot has yet to bring an entity is not told of it: the
      // entity's part carries its new owner.
      records_.clear();
      // Each record ties an entity to the offset of its id in the message. For i = 2 that is the
      // code, the new owner and two ids further on.
      for (std::size_t i = 0; i < transfer.Handles.size(); ++i) {
        // After the code and the new owner, one NetworkId per entity.
        records_.push_back({transfer.Handles[i], multiplayer::replication::kCodeSize +
                                                     multiplayer::PlayerId::kWireSize +
                                                     i * multiplayer::NetworkId::kWireSize});
      }
      state_.SendToAreaAll(transfer.Area, writer_,
                           platform::transport::DeliveryMethod::ReliableOrdered,
                           {found->second.ScopeEntity, records_, false});
    }
    lock.lock();
  }
}

}  // namespace relay
