/*
 * Turns the entities and component bits that became due for one recipient into delta messages.
 * Send first pairs each live entity with its owner and sorts by owner, then passes over that list
 * once per registered component, filling the shared writer until the owner changes or the packet
 * limit is passed. Flush sends what the writer holds, and a message counts as worth sending only
 * when it is longer than its header.
 */
#include "relay/replication/outbox/CurrentStateWriter.h"

#include <algorithm>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "platform/ecs/Archetype.h"
#include "relay/replication/outbox/Introduction.h"

namespace relay {

using multiplayer::PlayerId;
using platform::ecs::Entity;

void CurrentStateWriter::Register(multiplayer::NetworkedComponentId id,
                                  const Component& component) {
  components_[id.Value()] = component;
}

void CurrentStateWriter::Flush(PlayerId recipient, const Component& component,
                               IRelayServer& relay) {
  single_.assign(1, recipient);
  relay.SendToAll(single_, writer_, component.delivery);
}

void CurrentStateWriter::Send(PlayerId recipient,
                              std::span<const std::pair<Entity, std::uint64_t>> due,
                              platform::ecs::EntityStore& store, IRelayServer& relay) {
  if (due.empty()) return;
  // A delta message from the server carries the records of one owner's entities only.
  owned_.clear();
  for (const auto& [entity, components] : due) {
    if (!store.IsAlive(entity)) continue;
    const auto* metadata = store.TryGet<multiplayer::MetadataComponent>(entity);
    if (metadata != nullptr) owned_.push_back({metadata->Owner(), entity, components});
  }
  // Brings each owner's entities together, so that a component's messages break at an owner change
  // as seldom as possible; entities of one owner keep the order of due.
  std::stable_sort(owned_.begin(), owned_.end(), [](const Owned& a, const Owned& b) {
    return a.owner.Value() < b.owner.Value();
  });
  for (std::size_t id = 0; id < components_.size(); ++id) {
    if (!components_[id]) continue;
    const Component& component = *components_[id];
    const multiplayer::NetworkedComponentId number(static_cast<std::uint8_t>(id));
    // Numbers from 63 up share one bit, so a note for 70 also sends a registered component 80 if
    // the entity carries it.
    const std::uint64_t bit = Introduction::Bit(number);
    const auto max = relay.GetMaxPacketSize(component.delivery);
    const std::size_t header = 1 + multiplayer::NetworkedComponentId::kWireSize;
    const auto start = [&] {
      writer_.Reset();
      writer_.WriteU8(multiplayer::ToByte(multiplayer::RelayMessageCode::EcsDelta));
      number.Write(writer_);
    };
    // The record of every field: the mask of exactly the component's fields, then the
    // snapshot form, which is the delta form of all fields after the mask.
    const auto record = [&](const Owned& o, const platform::ecs::Column& column, std::size_t row) {
      store.Read<multiplayer::MetadataComponent>(o.entity).Id().Write(writer_);
      const std::uint32_t mask = component.ops->fieldsMask;
      // Low byte first: a mask of 0x01FF in two bytes goes out as FF 01.
      for (std::size_t i = 0; i < component.ops->maskBytes; ++i) {
        writer_.WriteU8(static_cast<std::uint8_t>(mask >> (8 * i)));
      }
      component.ops->serialize(column.At(row), writer_);
    };
    std::optional<PlayerId> owner;
    for (const Owned& o : owned_) {
      if ((o.components & bit) == 0) continue;
      platform::ecs::Archetype* a = nullptr;
      std::size_t row = 0;
      if (!store.Locate(o.entity, a, row)) continue;
      const platform::ecs::Column* column = a->ColumnOf(component.type);
      if (column == nullptr) continue;
      if (owner != o.owner) {
        // While owner is unset the writer may still hold bytes of the component before, so its
        // length alone can't decide whether to send.
        if (owner && writer_.Length() > header) Flush(recipient, component, relay);
        start();
        owner = o.owner;
      }
      const std::size_t before = writer_.Length();
      record(o, *column, row);
      if (!max || writer_.Length() <= static_cast<std::size_t>(*max)) continue;
      // This record passed the limit: it is taken off, the records before it leave, and it is
      // written again behind a fresh header. With none before it, no bare header is sent.
      writer_.SetLength(before);
      if (before > header) Flush(recipient, component, relay);
      start();
      record(o, *column, row);
      // A record larger than a packet never leaves unreliably, as its deltas do not.
      if (writer_.Length() > static_cast<std::size_t>(*max)) start();
    }
    if (owner && writer_.Length() > header) Flush(recipient, component, relay);
  }
}

}  // namespace relay
