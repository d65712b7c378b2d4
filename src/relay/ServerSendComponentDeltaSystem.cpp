/*
 * Sends the changed fields of one component type to the players who share a scope with the entity,
 * leaving out the entity's owner. Each update first looks for changes anywhere, then visits the
 * global scope, each connected player's scope and each area. A visit collects the owners with
 * changes into owners_, and SendPerOwner builds one message at a time in writer_ for each of them.
 * Because owners_ and writer_ are shared by all passes, CollectOwners must run for a scope before
 * its reliable or chunked pass, and passes cannot be nested.
 */
#include "relay/ServerSendComponentDeltaSystem.h"

#include <algorithm>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ScopeComponents.h"

namespace relay {

using multiplayer::MetadataComponent;
using multiplayer::PlayerId;
using multiplayer::SendContext;
using platform::ecs::Archetype;

namespace {
// Used for the system's own query and for the scope queries alike, so each row they visit has both
// columns that the walks read.
platform::ecs::Signature MetadataAnd(platform::ecs::EntityStore& store,
                                     platform::ecs::ComponentTypeId type) {
  platform::ecs::Signature with;
  with.set(store.TypeOf<MetadataComponent>());
  with.set(type);
  return with;
}
constexpr std::size_t kInitialOwnerCapacity = 64;
}  // namespace

// component.net must not be null, and its table must outlive the system because ops_ is a
// reference. cache_ is declared after type_, so BuildQuery finds type_ already set.
ServerSendComponentDeltaSystem::ServerSendComponentDeltaSystem(
    platform::ecs::EntityStore& store, IRelayServer& relayServer, ServerState& state,
    const multiplayer::ComponentEntry& component, multiplayer::NetworkedComponentId id,
    platform::transport::DeliveryMethod deliveryMethod, platform::logging::Logger logger)
    : QuerySystem(store, "SendComponentDelta " + component.name,
                  MetadataAnd(store, component.typeIn(store.GetSchema()))),
      relayServer_(relayServer),
      state_(state),
      ops_(*component.net),
      id_(id),
      delivery_(deliveryMethod),
      logger_(std::move(logger)),
      type_(component.typeIn(store.GetSchema())),
      metadata_(store.TypeOf<MetadataComponent>()),
      cache_(store, [this](const SendContext& c) { return BuildQuery(c); }) {
  owners_.reserve(kInitialOwnerCapacity);
}

platform::ecs::Query ServerSendComponentDeltaSystem::BuildQuery(const SendContext& context) {
  platform::ecs::QueryFilter filter;
  if (context.Area || context.Player) {
    // A context with an area or a player must carry a ScopeEntity, which is dereferenced here
    // unchecked.
    filter.WhereIndexed<multiplayer::InScopeComponent>(*context.ScopeEntity);
  } else {
    // Without this exclusion, entities belonging to one area or player would also match the global
    // query and be sent to everyone.
    filter.WithoutComponent<multiplayer::InScopeComponent>();
  }
  return platform::ecs::Query(Store(), MetadataAnd(Store(), type_), filter);
}

void ServerSendComponentDeltaSystem::OnUpdate() {
  // This pass over the whole world is only an early exit: with nothing changed, no scope is
  // walked. Its owners are replaced in the first visit.
  CollectOwners(GetQuery());
  if (owners_.empty()) return;
  // Each scope walks only for the owners with changes inside it: the owners of
  // the whole world would make every scope pay for every other scope's changes.
  const auto visit = [this](const SendContext& context) {
    CollectOwners(cache_.GetQuery(context));
    if (owners_.empty()) return;
    const auto max = relayServer_.GetMaxPacketSize(delivery_);
    if (max) {
      OnUpdateChunked(*max, context);
    } else {
      OnUpdateReliable(context);
    }
  };
  visit(SendContext::Global());
  for (const PlayerId player : state_.ConnectedPlayers()) {
    visit(SendContext::FromPlayer(player, state_.PlayerAt(player).ScopeEntity));
  }
  for (const multiplayer::AreaId area : state_.AreaIds()) {
    visit(SendContext::FromArea(area, state_.AreaAt(area).ScopeEntity));
  }
}

void ServerSendComponentDeltaSystem::CollectOwners(platform::ecs::Query& query) {
  owners_.clear();
  query.Walk([&](Archetype& a, std::size_t row) {
    if (ops_.dirtyMask(a.ColumnOf(type_)->At(row)) == 0) return;
    const auto owner = static_cast<const MetadataComponent*>(a.ColumnOf(metadata_)->At(row))->owner;
    // The bitset removes duplicates without searching the list: rows owned by 7, 3, 7 give 7, 3,
    // sorted below to 3, 7.
    if (!ownerSeen_.test(owner)) {
      ownerSeen_.set(owner);
      owners_.push_back(PlayerId(owner));
    }
  });
  // Clears only the bits set above, which is cheaper than wiping all 65,536 and leaves the set
  // empty for the next call.
  for (const PlayerId owner : owners_) ownerSeen_.reset(owner.Value());
  std::sort(owners_.begin(), owners_.end());
}

void ServerSendComponentDeltaSystem::StartMessage() {
  writer_.Reset();
  writer_.WriteU8(multiplayer::ToByte(multiplayer::RelayMessageCode::EcsDelta));
  id_.Write(writer_);
}

// Walks the scope's rows once per owner, so 3 owners and 100 rows mean 300 row visits. onRow may
// send writer_ and start it again midway, as the chunked pass does.
template <class OnRow>
void ServerSendComponentDeltaSystem::SendPerOwner(const SendContext& context, OnRow&& onRow) {
  platform::ecs::Query& query = cache_.GetQuery(context);
  for (const PlayerId owner : owners_) {
    StartMessage();
    query.Walk([&](Archetype& a, std::size_t row) {
      const auto& metadata = *static_cast<const MetadataComponent*>(a.ColumnOf(metadata_)->At(row));
      if (metadata.owner != owner.Value()) return;
      void* component = a.ColumnOf(type_)->At(row);
      if (ops_.dirtyMask(component) == 0) return;
      onRow(owner, metadata, component);
    });
    // A writer holding only the header has no records, for instance after the chunked pass dropped
    // the owner's only change, so nothing is sent.
    if (writer_.Length() > kHeaderSize) Send(owner, context);
  }
}

void ServerSendComponentDeltaSystem::WriteRecord(const MetadataComponent& metadata,
                                                 void* component) {
  metadata.networkId.Write(writer_);
  ops_.writeDelta(component, writer_);
}

void ServerSendComponentDeltaSystem::OnUpdateReliable(const SendContext& context) {
  SendPerOwner(context, [&](PlayerId, const MetadataComponent& metadata, void* component) {
    WriteRecord(metadata, component);
    // Cleared so that the next update does not send the same change again.
    ops_.setDirtyMask(component, 0);
  });
}

void ServerSendComponentDeltaSystem::OnUpdateChunked(std::int32_t maxLength,
                                                     const SendContext& context) {
  // A negative limit becomes 0; converted directly to an unsigned size it would turn into a huge
  // one.
  const auto max = static_cast<std::size_t>(std::max<std::int32_t>(maxLength, 0));
  SendPerOwner(context, [&](PlayerId owner, const MetadataComponent& metadata, void* component) {
    const std::size_t before = writer_.Length();
    WriteRecord(metadata, component);
    if (writer_.Length() <= max) {
      ops_.setDirtyMask(component, 0);
      return;
    }
    // Takes the record that did not fit back out. With a limit of 1,200, a 30-byte record after
    // 1,190 bytes reaches 1,220: the writer returns to 1,190, that message is sent, and the record
    // starts a new one at 2 + 30 = 32 bytes.
    writer_.SetLength(before);
    // If the record was the first in its message, a fresh message would offer no more room, so the
    // retry is skipped and the record is dropped below.
    if (before > kHeaderSize) {
      Send(owner, context);
      StartMessage();
      WriteRecord(metadata, component);
      if (writer_.Length() <= max) {
        ops_.setDirtyMask(component, 0);
        return;
      }
      // Leaves a bare header, so the owner's next row can still use this message.
      writer_.SetLength(kHeaderSize);
    }
    // A record that cannot fit even an empty message would fail again on every tick:
    // drop this change instead and go on with the others.
    logger_.Error("Packet too large, unable to send");
    ops_.setDirtyMask(component, 0);
  });
}

void ServerSendComponentDeltaSystem::Send(PlayerId owner, const SendContext& context) {
  if (context.Area) {
    relayServer_.SendToAllExcept(state_.AreaMembers(*context.Area), owner, writer_, delivery_);
  } else if (context.Player) {
    state_.SendToPlayerAreaAllExcept(*context.Player, owner, writer_, delivery_);
  } else {
    state_.SendToGlobalOthers(owner, writer_, delivery_);
  }
}

}  // namespace relay
