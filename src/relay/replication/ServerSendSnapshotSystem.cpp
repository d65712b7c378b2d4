/*
 * Collects players who connected or joined an area and sends them the entities that already exist,
 * in one pass per update. Event handlers only add to or remove from the pending collections, under
 * a lock. OnUpdate then takes batches until none is left: all waiting global players together
 * first, then one area at a time. For each batch the snapshot is written into the shared writer
 * and delivered to its recipients before the next one overwrites it. The lock is held only while a
 * batch is taken, so writing and sending do not hold up the handlers.
 */
#include "relay/replication/ServerSendSnapshotSystem.h"

#include <algorithm>
#include <stdexcept>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/MetadataSignature.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ReplicationMessages.h"
#include "multiplayer/Tags.h"
#include "relay/replication/ServerSendEntityCreatedSystem.h"

namespace relay {

using multiplayer::AreaId;
using multiplayer::MetadataComponent;
using multiplayer::PlayerId;
using multiplayer::SendContext;
using platform::ecs::Entity;
using platform::transport::DeliveryMethod;

namespace {
constexpr std::size_t kScratchCapacity = 16;

// Removes at most one match and keeps the order of the rest. A value that is not in the list is
// ignored, so handlers can call this without checking first.
template <class T>
void EraseFirst(std::vector<T>& list, const T& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
}
}  // namespace

ServerSendSnapshotSystem::ServerSendSnapshotSystem(platform::ecs::EntityStore& store,
                                                   multiplayer::JobRegistry& jobRegistry,
                                                   ServerState& state,
                                                   platform::logging::Logger logger)
    : QuerySystem(store, "ServerSendSnapshotSystem", multiplayer::MetadataOnly(store)),
      jobRegistry_(jobRegistry),
      state_(state),
      logger_(std::move(logger)),
      cache_(store, [this](const SendContext& c) { return BuildQuery(c); }) {
  recipients_.reserve(kScratchCapacity);
  recipientScopes_.reserve(kScratchCapacity);
  // The order of these four subscriptions is fixed: Dispose finds each token by its position, with
  // connected at 0, disconnected at 1, joined at 2 and left at 3. The callbacks capture this, so
  // they must be removed before the object goes away.
  tokens_.push_back(state_.OnPlayerConnected.Add(
      [this](PlayerId p, Entity scope) { OnPlayerConnectedHandler(p, scope); }));
  tokens_.push_back(state_.OnPlayerDisconnected.Add(
      [this](PlayerId p, Entity scope, platform::transport::DisconnectReason reason) {
        OnPlayerDisconnectedHandler(p, scope, reason);
      }));
  tokens_.push_back(state_.OnPlayerJoinedArea.Add(
      [this](PlayerId p, AreaId a) { OnPlayerJoinedAreaHandler(p, a); }));
  tokens_.push_back(
      state_.OnPlayerLeftArea.Add([this](PlayerId p, AreaId a) { OnPlayerLeftAreaHandler(p, a); }));
}

ServerSendSnapshotSystem::~ServerSendSnapshotSystem() { Dispose(); }

void ServerSendSnapshotSystem::Dispose() {
  // An empty token list means the handlers are already removed, which makes the destructor's call
  // harmless after an explicit Dispose.
  if (tokens_.empty()) return;
  state_.OnPlayerLeftArea.Remove(tokens_[3]);
  state_.OnPlayerJoinedArea.Remove(tokens_[2]);
  state_.OnPlayerDisconnected.Remove(tokens_[1]);
  state_.OnPlayerConnected.Remove(tokens_[0]);
  tokens_.clear();
}

platform::ecs::Query ServerSendSnapshotSystem::BuildQuery(const SendContext& context) {
  platform::ecs::QueryFilter filter;
  // Entities that still carry this tag are the ones the entity-created system selects for its own
  // announcement. Leaving them out here keeps one entity from being picked by both queries.
  filter.WithoutTag<multiplayer::LocallyCreatedEntityTag>();
  AddScopeCondition(Store(), filter, context);
  return platform::ecs::Query(Store(), multiplayer::MetadataOnly(Store()), filter);
}

void ServerSendSnapshotSystem::OnPlayerConnectedHandler(PlayerId player, Entity) {
  std::lock_guard lock(pendingLock_);
  pendingGlobalPlayers_.push_back(player);
}

void ServerSendSnapshotSystem::OnPlayerDisconnectedHandler(PlayerId player, Entity scope,
                                                           platform::transport::DisconnectReason) {
  (void)scope;
  std::lock_guard lock(pendingLock_);
  // Clears only the wait for the global snapshot. A wait for an area is removed by
  // OnPlayerLeftAreaHandler, or dropped in TakeBatch if the player has no entry by then.
  EraseFirst(pendingGlobalPlayers_, player);
}

void ServerSendSnapshotSystem::OnPlayerJoinedAreaHandler(PlayerId player, AreaId area) {
  std::lock_guard lock(pendingLock_);
  auto it = pendingAreaJoiners_.find(area);
  // An area is in pendingAreas_ exactly while it has a key in pendingAreaJoiners_. The list keeps
  // the order of first joins, the map the players. If A joins area 7, B area 9 and C area 7, the
  // list is 7, 9 and area 7 holds A and C, who are then served in one batch.
  if (it == pendingAreaJoiners_.end()) {
    pendingAreas_.push_back(area);
    it = pendingAreaJoiners_.emplace(area, std::vector<PlayerId>{}).first;
  }
  if (std::find(it->second.begin(), it->second.end(), player) != it->second.end()) {
    throw std::logic_error("Player " + player.ToString() + " is already in area " +
                           area.ToString() + ".");
  }
  it->second.push_back(player);
}

void ServerSendSnapshotSystem::OnPlayerLeftAreaHandler(PlayerId player, AreaId area) {
  std::lock_guard lock(pendingLock_);
  auto it = pendingAreaJoiners_.find(area);
  if (it != pendingAreaJoiners_.end()) {
    EraseFirst(it->second, player);
    // When the last joiner leaves, the area goes from both collections, so no batch is made for an
    // area nobody waits for.
    if (it->second.empty()) {
      pendingAreaJoiners_.erase(it);
      EraseFirst(pendingAreas_, area);
    }
  }
}

std::size_t ServerSendSnapshotSystem::PendingGlobalCount() const {
  std::lock_guard lock(pendingLock_);
  return pendingGlobalPlayers_.size();
}

std::size_t ServerSendSnapshotSystem::PendingAreaCount() const {
  std::lock_guard lock(pendingLock_);
  return pendingAreas_.size();
}

// Moves the next batch out of the pending collections into the scratch lists. Global players come
// before areas, and area and areaScope are meaningful to the caller only when the result is Area.
ServerSendSnapshotSystem::BatchKind ServerSendSnapshotSystem::TakeBatch(AreaId& area,
                                                                        Entity& areaScope) {
  recipients_.clear();
  recipientScopes_.clear();
  droppedPlayers_.clear();
  droppedAreas_.clear();
  // A batch whose entry is gone is dropped (and reported once the lock is released) rather
  // than kept pending, so it can never block the updates after it.
  const auto addRecipient = [&](PlayerId player) {
    auto it = state_.Players().find(player);
    if (it == state_.Players().end()) {
      droppedPlayers_.push_back(player);
      return;
    }
    // The two lists grow together, so the same index gives a player and its scope entity. OnUpdate
    // depends on this, and a player without an entry is added to neither.
    recipients_.push_back(player);
    recipientScopes_.push_back(it->second.ScopeEntity);
  };
  BatchKind kind = BatchKind::None;
  {
    std::lock_guard lock(pendingLock_);
    if (!pendingGlobalPlayers_.empty()) {
      for (const PlayerId player : pendingGlobalPlayers_) addRecipient(player);
      pendingGlobalPlayers_.clear();
      // Set even if every waiting player was dropped. The batch then has no recipients, and the
      // caller simply goes on to the next one.
      kind = BatchKind::Global;
    }
    // Stops at the first area that still has an entry and leaves the others for later calls. Areas
    // without an entry are skipped within the same call.
    while (kind == BatchKind::None && !pendingAreas_.empty()) {
      area = pendingAreas_.front();
      pendingAreas_.erase(pendingAreas_.begin());
      // The joiners are taken out before the area is looked up, so the list and the map stay in
      // step even when the area turns out to be gone.
      auto joiners = pendingAreaJoiners_.extract(area);
      auto entry = state_.Areas().find(area);
      if (entry == state_.Areas().end()) {
        droppedAreas_.push_back(area);
        continue;
      }
      areaScope = entry->second.ScopeEntity;
      if (!joiners.empty()) {
        for (const PlayerId player : joiners.mapped()) addRecipient(player);
      }
      kind = BatchKind::Area;
    }
  }
  for (const PlayerId player : droppedPlayers_) {
    logger_.Error("Dropping pending snapshot of {PlayerId}: the player has no entry", player);
  }
  for (const AreaId gone : droppedAreas_) {
    logger_.Error("Dropping pending snapshot of area {AreaId}: the area has no entry", gone);
  }
  return kind;
}

// Fills writer_ with the header, the entity count, the metadata records and then the job data, and
// sets wholeWritten_ to tell Deliver whether that content may be used. The previous snapshot in
// the writer is lost.
void ServerSendSnapshotSystem::WriteScopeSnapshot(multiplayer::NetworkId scopeId,
                                                  const SendContext& context,
                                                  const Entity* leadingScope) {
  auto& store = Store();
  writer_.Reset();
  multiplayer::replication::WriteEntityMessageHeader(
      writer_, multiplayer::RelayMessageCode::EcsSnapshot, scopeId);
  platform::ecs::Query& query = cache_.GetQuery(context);
  const std::size_t n = query.Count();
  // The leading scope entity is not among the query's results, so it is counted separately: five
  // entities in an area give a count of six.
  writer_.WriteI32(static_cast<std::int32_t>(n + (leadingScope ? 1 : 0)));
  // A snapshot too large to leave whole is written only in parts.
  wholeWritten_ = n <= kWholeSnapshotEntities;
  if (!wholeWritten_) return;
  if (leadingScope) store.Read<MetadataComponent>(*leadingScope).Write(writer_);
  query.ForEach<const MetadataComponent>(
      [&](Entity, const MetadataComponent& metadata) { metadata.Write(writer_); });
  jobRegistry_.WriteSnapshot(store, &query.Filter(), writer_,
                             leadingScope ? std::optional<Entity>(*leadingScope) : std::nullopt);
  // The size in bytes is known only after writing, so a snapshot with few but large entities is
  // ruled out here, after the entity limit has let it through.
  if (writer_.Length() > kWholeSnapshotBytes) wholeWritten_ = false;
}

// The caller must pass the context the snapshot was written for, and an entity list that starts
// empty for each snapshot. The list is filled from that context's query at the first request, so
// one left over from another scope would be sent in its place.
void ServerSendSnapshotSystem::Deliver(PlayerId recipient, Entity scope, bool leadWithScope,
                                       const SendContext& context,
                                       ReplicationOutbox::EntityList& entities) {
  state_.Outbox().SendSnapshot(recipient, wholeWritten_ ? &writer_ : nullptr, scope, leadWithScope,
                               false, [&] {
                                 if (!entities) entities = StreamEntities(cache_.GetQuery(context));
                                 return entities;
                               });
}

void ServerSendSnapshotSystem::OnUpdate() {
  auto& store = Store();
  AreaId area;
  Entity areaScope;
  for (;;) {
    const BatchKind kind = TakeBatch(area, areaScope);
    if (kind == BatchKind::None) break;
    ReplicationOutbox::EntityList entities;
    if (kind == BatchKind::Global) {
      const SendContext global = SendContext::Global();
      WriteScopeSnapshot(multiplayer::replication::kGlobalScope, global, nullptr);
      // With no global entities nothing is sent. An area snapshot needs no such test, because it
      // holds at least its scope entity.
      if (cache_.GetQuery(global).Count() == 0) continue;
      for (const PlayerId recipient : recipients_) {
        logger_.Information("Sending global snapshot to {PlayerId}", recipient);
        Deliver(recipient, platform::ecs::kNullEntity, false, global, entities);
      }
      continue;
    }
    const SendContext areaContext = SendContext::FromArea(area, areaScope);
    WriteScopeSnapshot(store.Read<MetadataComponent>(areaScope).Id(), areaContext, &areaScope);
    // All joiners must be served before the loop below, which reuses writer_ and wholeWritten_ for
    // the player snapshots.
    for (const PlayerId recipient : recipients_) {
      logger_.Information("Sending area {AreaId} snapshot to {PlayerId}", area, recipient);
      Deliver(recipient, areaScope, true, areaContext, entities);
    }
    for (std::size_t i = 0; i < recipients_.size(); ++i) {
      const PlayerId joiner = recipients_[i];
      const Entity scope = recipientScopes_[i];
      const SendContext playerContext = SendContext::FromPlayer(joiner, scope);
      WriteScopeSnapshot(store.Read<MetadataComponent>(scope).Id(), playerContext, nullptr);
      logger_.Information("Sending player {PlayerId} snapshot to players in {AreaId}", joiner,
                          area);
      ReplicationOutbox::EntityList joinerEntities;
      // Works on a copy of the member list, so the loop does not run over the state's own
      // container while it is sending.
      othersScratch_.assign(state_.AreaMembers(area).begin(), state_.AreaMembers(area).end());
      for (const PlayerId member : othersScratch_) {
        // The joiner is left out of its own snapshot's recipients. In an area with members A, B
        // and C where only C is new, A and B each get C's player snapshot.
        if (member != joiner) Deliver(member, scope, false, playerContext, joinerEntities);
      }
    }
  }
}

}  // namespace relay
