#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"

namespace relay {

// One part of a message that is about one entity: from `begin` to the next record's begin
// (or the message's end).
struct OutboxRecord {
  platform::ecs::Entity entity;
  std::size_t begin = 0;
};
// What a message says about which entities, so that a copy for a recipient still waiting
// for some of them can leave those out.
struct MessageAbout {
  MessageAbout() = default;
  MessageAbout(platform::ecs::Entity scope, std::span<const OutboxRecord> records,
               bool dropWhenEmpty)
      : scope(scope), records(records), dropWhenEmpty(dropWhenEmpty) {}

  // The scope the message belongs to (null: none, or the global one): a recipient that
  // leaves that scope's area loses what still waits of it.
  platform::ecs::Entity scope;
  // Ascending begins; the bytes before the first belong to every copy.
  std::span<const OutboxRecord> records;
  // A message whose records all go is not sent (otherwise its head still is).
  bool dropWhenEmpty = false;
  // The component a delta message is about: a record left out of an unreliable one is
  // followed by the entity's current state once what introduces it has arrived.
  std::optional<multiplayer::NetworkedComponentId> component;
  // The entities a message announces (ordered by handle), when any recipient may still be
  // waiting for something: they are unknown to a recipient until it has arrived. The caller's,
  // for the send (a pointer keeps the description trivial to copy on every delta's path).
  const std::shared_ptr<const std::vector<platform::ecs::Entity>>* introduces = nullptr;

  // About the scope's entities in general, none in particular.
  static MessageAbout Scope(platform::ecs::Entity scope) {
    MessageAbout about;
    about.scope = scope;
    return about;
  }
};

// One message of a batch (ReplicationOutbox::SendEach): its bytes, the one target it does not
// go to, if any, and what it says about which entities (record begins within `bytes`).
struct OutboxMessage {
  std::span<const std::uint8_t> bytes;
  std::optional<multiplayer::PlayerId> except;
  MessageAbout about;
};

// Which records of a message a recipient still waiting for some entities gets. Pure: what is
// awaited is the caller's to say.
namespace record_filter {

// Whether any record of the message is about an entity `awaits` names.
template <class Awaits>
bool LeavesOut(const MessageAbout& about, Awaits&& awaits) {
  return std::any_of(about.records.begin(), about.records.end(),
                     [&](const OutboxRecord& r) { return awaits(r.entity); });
}

// Hands `append` the message's head and each of its records but those `awaits` names; false
// when nothing is left of it to send (all its records went, and it goes without them).
template <class Awaits, class Append>
bool AppendWithout(std::span<const std::uint8_t> bytes, const MessageAbout& about, Awaits&& awaits,
                   Append&& append) {
  append(bytes.first(about.records.front().begin));
  bool any = false;
  for (std::size_t i = 0; i < about.records.size(); ++i) {
    if (awaits(about.records[i].entity)) continue;
    const std::size_t begin = about.records[i].begin;
    const std::size_t end =
        i + 1 < about.records.size() ? about.records[i + 1].begin : bytes.size();
    append(bytes.subspan(begin, end - begin));
    any = true;
  }
  return any || !about.dropWhenEmpty;
}

}  // namespace record_filter

}  // namespace relay
