#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/JobRegistry.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Query.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "relay/replication/SnapshotPartWriter.h"
#include "relay/replication/outbox/Introduction.h"
#include "relay/replication/outbox/OutboxHold.h"
#include "relay/replication/outbox/OutboxIntroducer.h"
#include "relay/replication/outbox/OutboxRecordFilter.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// Every replication message the server sends leaves through here, one queue per recipient.
// While a recipient's queue is empty a message goes to its peer at once. A snapshot or a mass
// creation too large for the recipient's peer queue, or due while something is still queued
// for it, waits as a stream: the entities are taken when it is due, and the parts are written
// from the world as it then is, as the peer's queue drains (Serve). A reliable message sent to
// a recipient whose queue is not empty waits behind what is queued, in order: the global
// snapshot, then the area snapshot, then what follows, whatever the world's size; held
// messages, too, leave only as the peer's queue has room. An unreliable one never waits: the
// transport keeps no order between it and reliable data anyway, and a stale position held for
// seconds is worth nothing. A message about entities a queued stream has yet to bring leaves
// those entities out (the part carries their state), and is not sent at all when it was only
// about them. Since an unreliable record overtakes what is still in the peer's reliable queue,
// it also leaves out the entities whose part, whole snapshot or creation has not yet been
// acknowledged, and their current state follows once it has (OutboxIntroducer): whatever the
// order in which the queues drain, the recipient ends with each entity's latest state. What is held
// (OutboxHold) is bounded per recipient and for all of them together; past either bound the
// recipient (the largest holders first) is disconnected with a reason, never served short. Relay
// thread only, like the world.
class ReplicationOutbox {
 public:
  using EntityList = std::shared_ptr<const std::vector<platform::ecs::Entity>>;
  using DeliveryMethod = platform::transport::DeliveryMethod;

  using Record = OutboxRecord;
  using About = MessageAbout;

  struct Entry {
    enum class Kind : std::uint8_t { Snapshot, Created, Message };
    Kind kind = Kind::Message;
    platform::ecs::Entity scope;
    // Streams: every part starts with the scope entity (an area's snapshot).
    bool leadWithScope = false;
    // Streams: ordered by handle; entities before `next` have left (or were gone by then).
    EntityList entities;
    std::size_t next = 0;
    bool sentAny = false;
    // Messages.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    DeliveryMethod delivery = DeliveryMethod::ReliableOrdered;
    // What it introduces (streams, entity-created messages), also listed in the queue's.
    std::shared_ptr<Introduction> introduction;
  };

  // A snapshot up to this size leaves whole when its recipient's queue has room for it.
  static constexpr std::size_t kWholeSnapshotBytes = 1u << 20;
  // Above this many entities a snapshot is not written whole at all.
  static constexpr std::size_t kWholeSnapshotEntities = 16384;
  // Entities of one part at most (about 35 KB for the game's entities), so that a part always
  // fits a peer's reserve of the queued budget.
  static constexpr std::size_t kPartEntities = 256;
  // A stream keeps its recipient's peer queue topped up to this (at most a quarter of the
  // per-peer bound), and leaves the rest of the bound to the recipient's other traffic.
  static constexpr std::size_t kStreamQueueFill = 1u << 20;
  // What one held entry costs beyond its message's bytes: the entry itself.
  static constexpr std::size_t kHeldEntryCost = sizeof(Entry);
  // The bounds of what may wait (OutboxHold): past either a recipient is disconnected.
  static constexpr std::size_t kHeldBytesLimit = OutboxHold::kPerRecipientLimit;
  static constexpr std::size_t kHeldBytesTotalLimit = OutboxHold::kTotalLimit;
  using Limits = OutboxHold::Limits;
  static std::size_t StreamQueueFill(const platform::transport::SendRoom& room) {
    return std::min(kStreamQueueFill, room.limit / 4);
  }

  ReplicationOutbox(IRelayServer& relay, platform::logging::Logger logger);

  // The bounds of what is held (tests scale them down to reach them quickly).
  void SetLimits(const Limits& limits) { hold_.SetLimits(limits); }
  // A delta system's component, whose current state follows what introduces an entity when a
  // record of it was left out.
  void RegisterComponent(multiplayer::NetworkedComponentId id,
                         const CurrentStateWriter::Component& component) {
    introducer_.RegisterComponent(id, component);
  }

  // Sends `message` to each of `targets` but `except`.
  void Send(const std::vector<multiplayer::PlayerId>& targets,
            std::optional<multiplayer::PlayerId> except, const platform::io::ByteWriter& message,
            DeliveryMethod delivery, const About& about = {});

  // Sends each of `messages`, in order, to each of `targets` but the message's `except`: what
  // a Send per message would do, written recipient by recipient.
  void SendEach(const std::vector<multiplayer::PlayerId>& targets,
                std::span<const OutboxMessage> messages, DeliveryMethod delivery);

  // A snapshot (or, `created`, an entity-created message) of `scope` (null: the global one) to
  // one recipient: `whole` (null when not written whole) leaves at once when nothing is queued
  // for the recipient and its peer has room; otherwise a stream over `entities()` waits.
  template <class Entities>
  void SendSnapshot(multiplayer::PlayerId recipient, const platform::io::ByteWriter* whole,
                    platform::ecs::Entity scope, bool leadWithScope, bool created,
                    Entities&& entities) {
    const Whole sent = SendWholeNow(recipient, whole);
    if (sent == Whole::Sent) {
      // A whole snapshot is followed by its scope, without a list of its entities; an entity-
      // created message by the entities it announces.
      // One that brought no entity introduces none: whatever the scope holds later is
      // introduced by its own creation.
      if (!created) {
        if (CarriesEntities(*whole)) introducer_.Introduce(recipient, scope, nullptr, true);
      } else {
        introducer_.Introduce(recipient, scope, entities(), false);
      }
      if (introducer_.Grew()) CheckBounds();
      return;
    }
    if (sent == Whole::Gone) return;
    Entry stream;
    stream.kind = created ? Entry::Kind::Created : Entry::Kind::Snapshot;
    stream.scope = scope;
    stream.leadWithScope = leadWithScope;
    stream.entities = entities();
    Enqueue(recipient, std::move(stream));
  }

  // Sends what may leave of every queue: parts while the peer's queue has room, messages
  // once what is before them has left.
  void Serve(platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobs) {
    // Runs every update: one with nothing waiting pays no call.
    if (entries_ == 0 && introducer_.Empty()) return;
    ServeWaiting(store, jobs);
  }

  // The player disconnected: its queue, and every stream of its scope, go.
  void Disconnected(multiplayer::PlayerId player, platform::ecs::Entity playerScope);
  // The player left its area: of its own queue only what is global or of its own scope stays
  // (its own creations reach it wherever it is), and the others lose its scope.
  void LeftArea(multiplayer::PlayerId player, platform::ecs::Entity playerScope);
  // The scope ended.
  void DropScope(platform::ecs::Entity scope);

  // Nothing is queued, and nothing that introduced entities may still be on its way.
  bool Empty() const { return entries_ == 0 && introducer_.Empty(); }
  // What is held for all recipients (see kHeldEntryCost and Introduction::HeldBytes), and for
  // one.
  std::size_t HeldBytes() const { return hold_.Total(); }
  std::size_t HeldBytes(multiplayer::PlayerId recipient) const;
  // Entries (streams and messages) queued over all recipients.
  std::size_t Count() const { return entries_; }
  // The recipient's first stream of that scope and kind; null when it has none.
  const Entry* Find(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
                    bool created = false) const;
  // Whether a stream of the scope queued for the recipient has yet to bring the entity.
  bool Awaits(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
              platform::ecs::Entity entity) const;
  // Whether the entity may not have reached the recipient yet, though something brings it.
  bool AwaitsArrival(multiplayer::PlayerId recipient, platform::ecs::Entity entity,
                     platform::ecs::Entity scope) {
    return introducer_.AwaitsArrival(recipient, entity, scope);
  }
  // Introductions still followed, over all recipients.
  std::size_t Introductions() const { return introducer_.Count(); }
  // Those of one recipient.
  std::size_t Introductions(multiplayer::PlayerId recipient) const {
    return introducer_.Count(recipient);
  }
  // The recipient's queue, first to leave first.
  const std::deque<Entry>* QueueOf(multiplayer::PlayerId recipient) const;

 private:
  using Queue = std::deque<Entry>;

  // Whether a whole snapshot's count of entities is above 0.
  static bool CarriesEntities(const platform::io::ByteWriter& whole);
  enum class Whole : std::uint8_t { Sent, Gone, Waits };
  // Sent: the snapshot left; Gone: it had nowhere to go; Waits: it must wait as a stream.
  Whole SendWholeNow(multiplayer::PlayerId recipient, const platform::io::ByteWriter* whole);
  void Enqueue(multiplayer::PlayerId recipient, Entry stream);
  // Whether a stream queued for the recipient has yet to write the entity.
  bool AwaitsAny(const Queue& queue, platform::ecs::Entity entity) const;
  // Disconnects the recipients whose notes took them past a bound (OutboxIntroducer::Grown).
  void CheckBounds();
  void Hold(multiplayer::PlayerId recipient, Queue& queue, Entry entry);
  static std::size_t HeldCost(const Entry& entry);
  // Disconnects the recipient for what it holds and forgets its queue and introductions.
  void CutOff(multiplayer::PlayerId recipient);
  bool LeavesOut(const Queue& queue, const About& about) const;
  // The recipient's copy of the message, or null when nothing of it is left for it.
  std::shared_ptr<const std::vector<std::uint8_t>> CopyFor(
      const Queue& queue, std::span<const std::uint8_t> bytes, const About& about,
      std::shared_ptr<const std::vector<std::uint8_t>>& shared);
  // Holds the recipient's copy of the message behind what is queued for it, if anything is
  // left of it for the recipient. False when that cut the recipient off (its queue is gone).
  bool HoldCopy(multiplayer::PlayerId recipient, Queue& queue, std::span<const std::uint8_t> bytes,
                DeliveryMethod delivery, const About& about,
                std::shared_ptr<const std::vector<std::uint8_t>>& shared);
  void SendNow(multiplayer::PlayerId recipient, std::span<const std::uint8_t> bytes,
               DeliveryMethod delivery);
  // Serve, with something queued or followed.
  void ServeWaiting(platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobs);
  // True once the queue is drained (or the recipient is gone); false when it waits for room.
  bool ServeQueue(multiplayer::PlayerId recipient, Queue& queue, platform::ecs::EntityStore& store,
                  multiplayer::JobRegistry& jobs);
  // True once the held message has left (or the recipient is gone); false when it waits for
  // room in the peer's queue.
  bool ServeMessage(multiplayer::PlayerId recipient, const Entry& message);
  void Release(multiplayer::PlayerId recipient, const Entry& entry);
  // True once the stream is done (or its scope is gone).
  bool ServeStream(multiplayer::PlayerId recipient, Entry& stream,
                   platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobs);
  // Drops the entries of the recipient's queue `drop` names; forgets the queue once empty.
  template <class Drop>
  void DropWhere(std::unordered_map<multiplayer::PlayerId, Queue>::iterator it, Drop&& drop);
  // Drops the entries `drop` names from every queue.
  template <class Drop>
  void DropFromEveryQueue(Drop&& drop);
  // Forgets the recipient's queue, introductions and what it holds.
  void Forget(multiplayer::PlayerId recipient);

  IRelayServer& relay_;
  // Only recipients with something queued have a queue.
  std::unordered_map<multiplayer::PlayerId, Queue> queues_;
  std::size_t entries_ = 0;
  OutboxHold hold_;
  // What introduced entities to each recipient; its notes count into hold_.
  OutboxIntroducer introducer_;

  // Scratch of the relay thread.
  std::vector<multiplayer::PlayerId> direct_;
  std::vector<multiplayer::PlayerId> single_;
  std::vector<multiplayer::PlayerId> serving_;
  std::vector<BatchedMessage> batch_;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> batchShared_;
  platform::io::ByteWriter writer_;
  SnapshotPartWriter parts_;
};

// The entities of a query (those with metadata), ordered by handle: a stream's list.
ReplicationOutbox::EntityList StreamEntities(platform::ecs::Query& query);

// Whether a reliable message of `length` bytes may be queued whole for a recipient with this
// room (none: no peer, or no budget, and the send takes it): it fits, and half the bound
// stays for the recipient's other traffic.
bool LeavesWhole(const std::optional<platform::transport::SendRoom>& room, std::size_t length);

}  // namespace relay
