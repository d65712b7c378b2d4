/*
 * Sends the pending changes of one networked component type to the scopes its entities are in. The
 * change log names candidate entities; CollectDirty turns them into rows sorted by scope and
 * owner, and OnUpdate visits the global, player and area contexts, each taking its own slice of
 * those rows. A visit packs its slice into messages that each cover a single owner, queues them
 * and hands the batch to the server state in one call. Dirty masks are zeroed as records are
 * written or dropped, so trimming the log has to come last.
 */
#include "relay/replication/ServerSendComponentDeltaSystem.h"

#include <algorithm>
#include <tuple>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/MetadataSignature.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ScopeComponents.h"

namespace relay {

using multiplayer::MetadataComponent;
using multiplayer::PlayerId;
using multiplayer::SendContext;
using platform::ecs::Archetype;
using platform::ecs::Entity;

namespace {
platform::ecs::Signature MetadataAnd(platform::ecs::EntityStore& store,
                                     platform::ecs::ComponentTypeId type) {
  platform::ecs::Signature with = multiplayer::MetadataOnly(store);
  with.set(type);
  return with;
}
constexpr std::size_t kInitialRowCapacity = 64;
}  // namespace

// The component entry must have its net operations set, since they are dereferenced here without a
// check.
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
      inScope_(store.TypeOf<multiplayer::InScopeComponent>()),
      changes_(store.TrackChanges(type_)) {
  dirty_.reserve(kInitialRowCapacity);
  state_.Outbox().RegisterComponent(id_, {type_, &ops_, delivery_});
  // What changed before the log was kept is read once, on the first update.
  GetQuery().ForEachEntity([this](Entity entity) { changes_.Note(entity); });
}

void ServerSendComponentDeltaSystem::OnUpdate() {
  CollectDirty();
  if (dirty_.empty()) return;
  // Each scope goes through only the rows with changes inside it: the owners of the whole
  // world would make every scope pay for every other scope's changes.
  Visit(SendContext::Global());
  // The rows are sorted unscoped first: with no scoped row no player or area scope has
  // anything to send, and thousands of connected players need not be looked at.
  if (dirty_.back().scoped) {
    for (const PlayerId player : state_.ConnectedPlayers()) {
      Visit(SendContext::FromPlayer(player, state_.PlayerScope(player)));
    }
    for (const multiplayer::AreaId area : state_.AreaIds()) {
      Visit(SendContext::FromArea(area, state_.AreaAt(area).ScopeEntity));
    }
  }
  // Changes in a scope without a context stay for a later update, as they stay in the
  // component.
  changes_.Retain([this](Entity entity) { return StillDirty(entity); });
}

// Rows hold copies of the sort fields and the entity handle, not column pointers, so SendPerOwner
// locates each entity again before touching its data. Logged entities that are gone, lack either
// component or have a zero mask get no row.
void ServerSendComponentDeltaSystem::CollectDirty() {
  dirty_.clear();
  platform::ecs::EntityStore& store = Store();
  const auto entries = changes_.Entries();
  for (const Entity entity : entries) {
    Archetype* a = nullptr;
    std::size_t row = 0;
    if (!store.Locate(entity, a, row)) continue;
    const platform::ecs::Column* component = a->ColumnOf(type_);
    const platform::ecs::Column* metadata = a->ColumnOf(metadata_);
    if (component == nullptr || metadata == nullptr) continue;
    if (ops_.dirtyMask(component->At(row)) == 0) continue;
    DirtyRow dirty;
    dirty.entity = entity;
    dirty.sequence = a->SequenceAt(row);
    dirty.owner = static_cast<const MetadataComponent*>(metadata->At(row))->owner;
    if (const platform::ecs::Column* inScope = a->ColumnOf(inScope_)) {
      dirty.scoped = true;
      dirty.scope = static_cast<const multiplayer::InScopeComponent*>(inScope->At(row))->scope;
    }
    dirty_.push_back(dirty);
  }
  // OnUpdate returns early when there are no rows and never reaches its own trimming, so the log
  // is emptied here.
  if (dirty_.empty()) {
    changes_.Retain([](Entity) { return false; });
    return;
  }
  // False sorts before true, which puts unscoped rows first. Visit needs each scope's rows to be
  // contiguous, and SendPerOwner needs each owner's rows contiguous within a scope; sequence only
  // fixes the order inside one owner.
  std::sort(dirty_.begin(), dirty_.end(), [](const DirtyRow& x, const DirtyRow& y) {
    return std::tie(x.scoped, x.scope.index, x.scope.generation, x.owner, x.sequence) <
           std::tie(y.scoped, y.scope.index, y.scope.generation, y.owner, y.sequence);
  });
}

// Applies the same tests as CollectDirty, but after the visits: an entity whose record was written
// now has a zero mask and leaves the log, while one that no context reached stays.
bool ServerSendComponentDeltaSystem::StillDirty(Entity entity) {
  Archetype* a = nullptr;
  std::size_t row = 0;
  if (!Store().Locate(entity, a, row)) return false;
  const platform::ecs::Column* component = a->ColumnOf(type_);
  return component != nullptr && a->ColumnOf(metadata_) != nullptr &&
         ops_.dirtyMask(component->At(row)) != 0;
}

// A context with an area or player must carry a scope entity. For the global context the key keeps
// its default scope, which matches unscoped rows because CollectDirty leaves theirs at the default
// too.
void ServerSendComponentDeltaSystem::Visit(const SendContext& context) {
  DirtyRow key;
  if (context.Area || context.Player) {
    key.scoped = true;
    key.scope = *context.ScopeEntity;
  }
  // Compares only the leading part of the sort key, so rows of every owner in the scope count as
  // equal. Changing the sort order means changing this as well.
  const auto [first, last] =
      std::equal_range(dirty_.begin(), dirty_.end(), key, [](const DirtyRow& x, const DirtyRow& y) {
        return std::tie(x.scoped, x.scope.index, x.scope.generation) <
               std::tie(y.scoped, y.scope.index, y.scope.generation);
      });
  if (first == last) return;
  // Left by a visit that threw, if any: its messages are no part of this context's.
  ClearBatch();
  // A view into dirty_, which must not be modified until the visit is over.
  rows_ = std::span<const DirtyRow>(&*first, static_cast<std::size_t>(last - first));
  // Without a size limit, each owner's rows go into a single message.
  const auto max = relayServer_.GetMaxPacketSize(delivery_);
  if (max) {
    OnUpdateChunked(*max);
  } else {
    OnUpdateReliable();
  }
  SendBatch(context);
}

void ServerSendComponentDeltaSystem::StartMessage() {
  records_.clear();
  writer_.Reset();
  writer_.WriteU8(multiplayer::ToByte(multiplayer::RelayMessageCode::EcsDelta));
  id_.Write(writer_);
}

// Walks runs of equal owner: owners 3, 3, 7 give two runs and so at least two messages if their
// rows are still dirty. The callback may itself send and restart the message when it fills up;
// whatever is left beyond the header is sent at the end of the run.
template <class OnRow>
void ServerSendComponentDeltaSystem::SendPerOwner(OnRow&& onRow) {
  platform::ecs::EntityStore& store = Store();
  for (std::size_t begin = 0; begin < rows_.size();) {
    const PlayerId owner(rows_[begin].owner);
    std::size_t end = begin;
    while (end < rows_.size() && rows_[end].owner == owner.Value()) ++end;
    StartMessage();
    for (std::size_t i = begin; i < end; ++i) {
      Archetype* a = nullptr;
      std::size_t row = 0;
      if (!store.Locate(rows_[i].entity, a, row)) continue;
      const auto& metadata =
          *static_cast<const MetadataComponent*>(a->ColumnOf(metadata_)->At(row));
      void* component = a->ColumnOf(type_)->At(row);
      if (ops_.dirtyMask(component) == 0) continue;
      recordEntity_ = rows_[i].entity;
      onRow(owner, metadata, component);
    }
    if (writer_.Length() > kHeaderSize) Send(owner);
    begin = end;
  }
}

void ServerSendComponentDeltaSystem::WriteRecord(const MetadataComponent& metadata,
                                                 void* component) {
  // The offset counts from the start of this message, header included, and is noted before writing
  // so that Rewind can tell which records to drop.
  records_.push_back({recordEntity_, writer_.Length()});
  metadata.networkId.Write(writer_);
  ops_.writeDelta(component, writer_);
}

// Cuts bytes and record entries together. With records starting at 20 and 41, Rewind(41) drops the
// second and keeps the first.
void ServerSendComponentDeltaSystem::Rewind(std::size_t length) {
  writer_.SetLength(length);
  while (!records_.empty() && records_.back().begin >= length) records_.pop_back();
}

void ServerSendComponentDeltaSystem::OnUpdateReliable() {
  SendPerOwner([&](PlayerId, const MetadataComponent& metadata, void* component) {
    WriteRecord(metadata, component);
    ops_.setDirtyMask(component, 0);
  });
}

// With a limit of 100, a message at 80 and a record of 30, the total of 110 is cut back to 80 and
// sent, and the record is written again into a new message. The mask is zeroed only once the
// record fits or is given up, as the second write still needs it. A negative limit counts as zero.
void ServerSendComponentDeltaSystem::OnUpdateChunked(std::int32_t maxLength) {
  const auto max = static_cast<std::size_t>(std::max<std::int32_t>(maxLength, 0));
  SendPerOwner([&](PlayerId owner, const MetadataComponent& metadata, void* component) {
    const std::size_t before = writer_.Length();
    WriteRecord(metadata, component);
    if (writer_.Length() <= max) {
      ops_.setDirtyMask(component, 0);
      return;
    }
    Rewind(before);
    // If the message held only its header, the record already had all the room there is, so a
    // retry is pointless.
    if (before > kHeaderSize) {
      Send(owner);
      StartMessage();
      WriteRecord(metadata, component);
      if (writer_.Length() <= max) {
        ops_.setDirtyMask(component, 0);
        return;
      }
      // Leaves just the header, so the next row can go on with this message and an empty one is
      // not sent.
      Rewind(kHeaderSize);
    }
    // A record that cannot fit even an empty message would fail again on every tick:
    // drop this change instead and go on with the others.
    logger_.Error("Packet too large, unable to send");
    ops_.setDirtyMask(component, 0);
  });
}

// Only queues the message, copying it because the writer is reused. Positions are stored as
// offsets since the buffers may reallocate while growing: messages of 40 and 25 bytes begin at 0
// and 40.
void ServerSendComponentDeltaSystem::Send(PlayerId owner) {
  const auto bytes = writer_.Data();
  batch_.push_back(
      {owner, batchBytes_.size(), bytes.size(), batchRecords_.size(), records_.size()});
  batchBytes_.insert(batchBytes_.end(), bytes.begin(), bytes.end());
  batchRecords_.insert(batchRecords_.end(), records_.begin(), records_.end());
}

void ServerSendComponentDeltaSystem::SendBatch(const SendContext& context) {
  if (batch_.empty()) return;
  // A recipient whose snapshot has yet to bring an entity gets no record of it: the entity's
  // part, written later, carries the change.
  const platform::ecs::Entity scope =
      context.ScopeEntity ? *context.ScopeEntity : platform::ecs::kNullEntity;
  // Views are taken only now that the batch has stopped growing, and must not be used after
  // ClearBatch.
  const std::span<const std::uint8_t> bytes(batchBytes_);
  const std::span<const ReplicationOutbox::Record> records(batchRecords_);
  outgoing_.clear();
  for (const BatchEntry& entry : batch_) {
    ServerState::About about{scope, records.subspan(entry.firstRecord, entry.records), true};
    about.component = id_;
    outgoing_.push_back({bytes.subspan(entry.begin, entry.length), entry.owner, about});
  }
  state_.SendEachToScopeOthers(context, outgoing_, delivery_);
  ClearBatch();
}

void ServerSendComponentDeltaSystem::ClearBatch() {
  outgoing_.clear();
  batch_.clear();
  batchBytes_.clear();
  batchRecords_.clear();
}

}  // namespace relay
