/*
 * Sends replication messages to players and keeps them in order behind entity streams that are
 * still on their way. A reliable message goes out at once to a recipient without a queue and is
 * held behind the queued entries of one that has a queue. Enqueue adds streams, and ServeWaiting
 * drains the queues from the front as far as each peer's send room allows. A recipient's queue
 * exists only while something waits in it, and other methods read its presence as "must wait".
 * Entries are counted in entries_ and charged to hold_, so code that removes them has to settle
 * both.
 */
#include "relay/replication/ReplicationOutbox.h"

#include <algorithm>
#include <tuple>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/io/ByteReader.h"

namespace relay {

using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using platform::ecs::Entity;
using Kind = ReplicationOutbox::Entry::Kind;

ReplicationOutbox::EntityList StreamEntities(platform::ecs::Query& query) {
  auto entities = std::make_shared<std::vector<Entity>>();
  entities->reserve(query.Count());
  query.ForEach<const MetadataComponent>(
      [&](Entity entity, const MetadataComponent&) { entities->push_back(entity); });
  // StreamAwaits does a binary search in this same order, so an unsorted list would give wrong
  // answers.
  std::sort(entities->begin(), entities->end(), HandleLess);
  return entities;
}

bool LeavesWhole(const std::optional<platform::transport::SendRoom>& room, std::size_t length) {
  if (!room) return true;
  const std::size_t cost = platform::transport::NetPeer::QueuedCost(
      length, platform::transport::DeliveryMethod::ReliableOrdered);
  // The message has to fit and may fill the queue to half its limit at most. With a limit of 1000
  // and a cost of 250, it leaves whole at 200 queued (450) but not at 300 (550), even if there is
  // room.
  return cost <= room->room && room->queued + cost <= room->limit / 2;
}

namespace {
bool IsStream(const ReplicationOutbox::Entry& e) { return e.kind != Kind::Message; }

bool StreamAwaits(const ReplicationOutbox::Entry& stream, Entity entity) {
  const auto& list = *stream.entities;
  // Entities before stream.next have already been passed by earlier parts. With five entities and
  // next at 3, only the last two are still awaited.
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(stream.next);
  return std::binary_search(from, list.end(), entity, HandleLess);
}
}  // namespace

ReplicationOutbox::ReplicationOutbox(IRelayServer& relay, platform::logging::Logger logger)
    : relay_(relay), hold_(relay, std::move(logger)), introducer_(relay, hold_) {
  single_.reserve(1);
}

const std::deque<ReplicationOutbox::Entry>* ReplicationOutbox::QueueOf(PlayerId recipient) const {
  auto it = queues_.find(recipient);
  return it == queues_.end() ? nullptr : &it->second;
}

const ReplicationOutbox::Entry* ReplicationOutbox::Find(PlayerId recipient, Entity scope,
                                                        bool created) const {
  const auto* queue = QueueOf(recipient);
  if (queue == nullptr) return nullptr;
  const Kind kind = created ? Kind::Created : Kind::Snapshot;
  for (const Entry& e : *queue) {
    if (e.kind == kind && e.scope == scope) return &e;
  }
  return nullptr;
}

bool ReplicationOutbox::Awaits(PlayerId recipient, Entity scope, Entity entity) const {
  const auto* queue = QueueOf(recipient);
  if (queue == nullptr) return false;
  return std::any_of(queue->begin(), queue->end(), [&](const Entry& e) {
    return IsStream(e) && e.scope == scope && StreamAwaits(e, entity);
  });
}

// Unlike Awaits, this looks at the streams of every scope in the queue.
bool ReplicationOutbox::AwaitsAny(const Queue& queue, Entity entity) const {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const Entry& e) { return IsStream(e) && StreamAwaits(e, entity); });
}

bool ReplicationOutbox::CarriesEntities(const platform::io::ByteWriter& whole) {
  constexpr std::size_t kCountAt = multiplayer::replication::kCodeSize + NetworkId::kWireSize;
  const auto bytes = whole.Data();
  // A message too short to hold the count is taken to carry entities.
  if (bytes.size() < kCountAt + multiplayer::replication::kCountSize) return true;
  platform::io::ByteReader reader(bytes.subspan(kCountAt));
  return reader.ReadI32() > 0;
}

void ReplicationOutbox::CheckBounds() {
  hold_.Enforce(introducer_.Grown(), [&](PlayerId recipient) { CutOff(recipient); });
  introducer_.ClearGrown();
}

void ReplicationOutbox::SendNow(PlayerId recipient, std::span<const std::uint8_t> bytes,
                                DeliveryMethod delivery) {
  // The relay's send takes a writer; a held message's bytes go through the scratch one.
  writer_.Reset();
  writer_.WriteBytes(bytes);
  single_.assign(1, recipient);
  relay_.SendToAll(single_, writer_, delivery);
}

std::size_t ReplicationOutbox::HeldBytes(PlayerId recipient) const { return hold_.Held(recipient); }

// A message is charged its full size for each recipient, even where several share one buffer. Hold
// and Release both use this figure, so an entry's kind and bytes must not change while it is
// queued.
std::size_t ReplicationOutbox::HeldCost(const Entry& entry) {
  return kHeldEntryCost + (entry.kind == Kind::Message ? entry.bytes->size() : 0);
}

void ReplicationOutbox::Hold(PlayerId recipient, Queue& queue, Entry entry) {
  if (hold_.IsCutOff(recipient)) return;
  hold_.Charge(recipient, HeldCost(entry));
  queue.push_back(std::move(entry));
  ++entries_;
  // This may cut the recipient off, which erases its queue through Forget. The `queue` reference
  // must not be used after this line.
  hold_.Enforce(std::span(&recipient, 1), [&](PlayerId r) { CutOff(r); });
}

void ReplicationOutbox::CutOff(PlayerId recipient) {
  hold_.CutOff(recipient);
  Forget(recipient);
}

void ReplicationOutbox::Release(PlayerId recipient, const Entry& entry) {
  hold_.Refund(recipient, HeldCost(entry));
}

bool ReplicationOutbox::LeavesOut(const Queue& queue, const About& about) const {
  return record_filter::LeavesOut(about, [&](Entity e) { return AwaitsAny(queue, e); });
}

std::shared_ptr<const std::vector<std::uint8_t>> ReplicationOutbox::CopyFor(
    const Queue& queue, std::span<const std::uint8_t> bytes, const About& about,
    std::shared_ptr<const std::vector<std::uint8_t>>& shared) {
  // Recipients that get the message unchanged share one buffer, made when the first of them needs
  // it. One that still awaits some of the entities gets a copy of its own without their records.
  if (!LeavesOut(queue, about)) {
    if (!shared)
      shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    return shared;
  }
  auto copy = std::make_shared<std::vector<std::uint8_t>>();
  copy->reserve(bytes.size());
  const bool kept = record_filter::AppendWithout(
      bytes, about, [&](Entity entity) { return AwaitsAny(queue, entity); },
      [&](std::span<const std::uint8_t> piece) {
        copy->insert(copy->end(), piece.begin(), piece.end());
      });
  // Null tells HoldCopy that nothing is left to queue for this recipient.
  if (!kept) return nullptr;
  return copy;
}

void ReplicationOutbox::Send(const std::vector<PlayerId>& targets, std::optional<PlayerId> except,
                             const platform::io::ByteWriter& message, DeliveryMethod delivery,
                             const About& about) {
  const OutboxMessage one{message.Data(), except, about};
  SendEach(targets, std::span(&one, 1), delivery);
}

bool ReplicationOutbox::HoldCopy(PlayerId recipient, Queue& queue,
                                 std::span<const std::uint8_t> bytes, DeliveryMethod delivery,
                                 const About& about,
                                 std::shared_ptr<const std::vector<std::uint8_t>>& shared) {
  auto copy = CopyFor(queue, bytes, about, shared);
  // Nothing to hold is not a failure: true lets SendEach go on to the next message of the batch.
  if (!copy) return true;
  Entry entry;
  entry.kind = Kind::Message;
  entry.scope = about.scope;
  entry.bytes = std::move(copy);
  entry.delivery = delivery;
  if (about.introduces && *about.introduces && !(*about.introduces)->empty()) {
    entry.introduction = introducer_.Queued(recipient, about.scope, *about.introduces);
  }
  Hold(recipient, queue, std::move(entry));
  // False means the recipient was cut off just now and its queue is gone.
  return !hold_.IsCutOff(recipient);
}

void ReplicationOutbox::SendEach(const std::vector<PlayerId>& targets,
                                 std::span<const OutboxMessage> messages, DeliveryMethod delivery) {
  if (messages.empty()) return;
  batch_.clear();
  bool introduces = false;
  for (const OutboxMessage& m : messages) {
    batch_.push_back({m.bytes, m.except});
    introduces = introduces || m.about.introduces != nullptr;
  }
  // The short way: with nothing queued, introduced or cut off, every target can take the batch as
  // it is.
  if (entries_ == 0 && introducer_.Empty() && !hold_.AnyCutOff() && !introduces) {
    relay_.SendEachToAll(targets, batch_, delivery);
    return;
  }
  // A recipient with something queued holds its copies of reliable messages behind it; the
  // others get the batch at once, and so does every recipient of unreliable ones (but for the
  // records of entities it may not have yet).
  const bool holds = platform::transport::IsReliable(delivery);
  direct_.clear();
  // One slot per message, so that recipients holding the same unchanged message share its buffer.
  batchShared_.assign(messages.size(), nullptr);
  for (const PlayerId target : targets) {
    if (hold_.IsCutOff(target)) continue;
    if (!holds) {
      // Unreliable messages are not queued. Targets that SendAround does not take care of join the
      // direct batch.
      if (!introducer_.SendAround(target, messages, delivery)) direct_.push_back(target);
      continue;
    }
    auto it = queues_.find(target);
    if (it == queues_.end()) {
      direct_.push_back(target);
      continue;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const OutboxMessage& m = messages[i];
      // The direct batch carries its exceptions along in batch_, but held copies need the check
      // here.
      if (m.except == target) continue;
      // The loop has to stop once the recipient is cut off, because `it` then points to an erased
      // queue.
      if (!HoldCopy(target, it->second, m.bytes, delivery, m.about, batchShared_[i])) break;
    }
  }
  batchShared_.clear();
  if (!direct_.empty()) {
    relay_.SendEachToAll(direct_, batch_, delivery);
    // Whoever gets a message that introduces entities knows them only once it has arrived.
    if (introduces && holds) {
      for (const OutboxMessage& m : messages) {
        if (m.about.introduces == nullptr) continue;
        for (const PlayerId target : direct_) {
          if (m.except != target) {
            introducer_.Introduce(target, m.about.scope, *m.about.introduces, false);
          }
        }
      }
    }
  }
  // Done last, because cutting a recipient off erases its queue.
  if (introducer_.Grew()) CheckBounds();
}

// Tries to send a complete message without queueing it. Waits means the caller should stream
// instead, and Gone means there is no one to send to. With a null `whole` nothing is sent, and the
// answer is only Waits or Gone.
ReplicationOutbox::Whole ReplicationOutbox::SendWholeNow(PlayerId recipient,
                                                         const platform::io::ByteWriter* whole) {
  if (hold_.IsCutOff(recipient)) return Whole::Gone;
  // Anything already queued has to arrive first, so the message may not overtake it.
  if (queues_.contains(recipient)) return Whole::Waits;
  const auto room = relay_.QueueRoom(recipient);
  // Without a peer the send only logs that it found none.
  if (whole != nullptr && (!room || LeavesWhole(room, whole->Length()))) {
    single_.assign(1, recipient);
    relay_.SendToAll(single_, *whole, DeliveryMethod::ReliableOrdered);
    return Whole::Sent;
  }
  return room ? Whole::Waits : Whole::Gone;
}

void ReplicationOutbox::Enqueue(PlayerId recipient, Entry stream) {
  // Checked before the lookup below, which would otherwise leave an empty queue behind for a
  // recipient that was cut off.
  if (hold_.IsCutOff(recipient)) return;
  Queue& queue = queues_[recipient];
  stream.introduction = introducer_.Queued(recipient, stream.scope, stream.entities);
  Hold(recipient, queue, std::move(stream));
}

// Writes parts of the stream until it is finished or the peer's queue is full. True means the
// entry can be removed, also when its scope has died or the peer is gone. False keeps it in front,
// and the next call resumes at stream.next.
bool ReplicationOutbox::ServeStream(PlayerId recipient, Entry& stream,
                                    platform::ecs::EntityStore& store,
                                    multiplayer::JobRegistry& jobs) {
  if (!stream.scope.IsNull() && !store.IsAlive(stream.scope)) return true;
  const std::size_t size = stream.entities->size();
  // Lets a stream with no entities enter the loop once, since an empty player snapshot still has
  // to be sent.
  bool first = !stream.sentAny && stream.next == 0;
  while (first || stream.next < size) {
    first = false;
    const auto room = relay_.QueueRoom(recipient);
    if (!room) return true;
    // Parts only top the peer's queue up to its fill level, and the rest of the stream waits for a
    // later call.
    if (room->queued >= StreamQueueFill(*room)) return false;
    std::size_t maxEntities = kPartEntities;
    const SnapshotPartWriter::Stream at{stream.entities.get(), stream.next, stream.scope,
                                        stream.leadWithScope, stream.kind == Kind::Created};
    std::size_t end = parts_.Write(at, maxEntities, store, jobs);
    // Entities far larger than the game's make a part that the room does not take yet:
    // fewer of them, down to one, which always fits once the queue has drained.
    while (platform::transport::NetPeer::QueuedCost(
               parts_.Part().Length(), platform::transport::DeliveryMethod::ReliableOrdered) >
           room->room) {
      if (maxEntities == 1) return false;
      // The part is written again from the same start with half the entities: a limit of 5 becomes
      // 2, then 1. `end` changes with it.
      maxEntities /= 2;
      end = parts_.Write(at, maxEntities, store, jobs);
    }
    // A part of entities all deleted before it left says nothing: only a player's snapshot
    // that had nothing to bring is sent, once, empty.
    const bool sayNothing =
        parts_.Empty() &&
        (stream.kind == Kind::Created || stream.scope.IsNull() || stream.sentAny || end < size);
    if (!sayNothing) {
      single_.assign(1, recipient);
      relay_.SendToAll(single_, parts_.Part(), DeliveryMethod::ReliableOrdered);
      stream.sentAny = true;
    }
    if (stream.introduction) {
      stream.introduction->Written(stream.next, end);
      introducer_.Handed(recipient, *stream.introduction, end);
    }
    // Moved on only after the introduction was given the old start. From here StreamAwaits no
    // longer finds the entities of this part.
    stream.next = end;
  }
  return true;
}

bool ReplicationOutbox::ServeMessage(PlayerId recipient, const Entry& message) {
  const auto room = relay_.QueueRoom(recipient);
  if (room) {
    // As parts do: the queue is topped up to the stream's fill, and a message that finds no
    // room waits for the peer to drain rather than end the connection. One larger than the
    // whole bound goes once the queue is empty, and the transport ends it with its reason.
    const std::size_t cost =
        platform::transport::NetPeer::QueuedCost(message.bytes->size(), message.delivery);
    const bool roomFor = room->queued < StreamQueueFill(*room) && cost <= room->room;
    // With a limit of 1000, a message costing 1200 waits while anything is queued and goes at
    // zero. One costing 900 goes once the room reaches 900 and the queue is below the fill level.
    if (!roomFor && (room->queued > 0 || cost <= room->limit)) return false;
  }
  SendNow(recipient, *message.bytes, message.delivery);
  if (message.introduction) {
    introducer_.Handed(recipient, *message.introduction, message.introduction->Size());
  }
  return true;
}

// Serves strictly from the front and stops at the first entry that cannot leave, so nothing behind
// it overtakes. True means the queue is empty and the caller has to erase it.
bool ReplicationOutbox::ServeQueue(PlayerId recipient, Queue& queue,
                                   platform::ecs::EntityStore& store,
                                   multiplayer::JobRegistry& jobs) {
  while (!queue.empty()) {
    Entry& front = queue.front();
    if (front.kind == Kind::Message) {
      if (!ServeMessage(recipient, front)) return false;
    } else if (!ServeStream(recipient, front, store, jobs)) {
      return false;
    }
    // The charge and the introduction are settled before pop_front, which destroys the entry that
    // `front` refers to.
    Release(recipient, front);
    if (front.introduction) front.introduction->SetInQueue(false);
    queue.pop_front();
    --entries_;
  }
  return true;
}

void ReplicationOutbox::ServeWaiting(platform::ecs::EntityStore& store,
                                     multiplayer::JobRegistry& jobs) {
  if (entries_ > 0) {
    serving_.clear();
    // The recipients are copied first, because queues are erased from the map during the loop
    // below.
    for (const auto& [recipient, queue] : queues_) serving_.push_back(recipient);
    for (const PlayerId recipient : serving_) {
      auto it = queues_.find(recipient);
      if (it == queues_.end()) continue;
      // An emptied queue must not stay in the map, or SendEach would go on holding messages for
      // this recipient.
      if (ServeQueue(recipient, it->second, store, jobs)) queues_.erase(recipient);
    }
    parts_.Forget();
  }
  // Introductions can outlast the queues, so arrivals are followed even when no entry is waiting.
  if (introducer_.Empty()) return;
  introducer_.FollowArrivals(store);
}

void ReplicationOutbox::Forget(PlayerId recipient) {
  if (auto it = queues_.find(recipient); it != queues_.end()) {
    // The whole queue goes at once, so its entries are subtracted together, and their charge is
    // left to hold_.Forget below.
    entries_ -= it->second.size();
    queues_.erase(it);
  }
  introducer_.Forget(recipient);
  hold_.Forget(recipient);
}

template <class Drop>
void ReplicationOutbox::DropWhere(std::unordered_map<PlayerId, Queue>::iterator it, Drop&& drop) {
  Queue& queue = it->second;
  for (auto e = queue.begin(); e != queue.end();) {
    if (!drop(*e)) {
      ++e;
      continue;
    }
    // Both calls need the entry, so they come before the erase.
    Release(it->first, *e);
    if (e->introduction) e->introduction->SetInQueue(false);
    e = queue.erase(e);
    --entries_;
  }
  // `it` may be invalid after this, so callers must not use it again.
  if (queue.empty()) queues_.erase(it);
}

template <class Drop>
void ReplicationOutbox::DropFromEveryQueue(Drop&& drop) {
  if (entries_ == 0) return;
  // Only recipients with something queued have a queue: a leave or an ended scope costs
  // nothing for the others, whatever their introductions.
  serving_.clear();
  // DropWhere can erase a queue, so the loop runs over a copy of the recipients and looks each one
  // up again.
  for (const auto& [recipient, queue] : queues_) serving_.push_back(recipient);
  for (const PlayerId recipient : serving_) {
    auto it = queues_.find(recipient);
    if (it != queues_.end()) DropWhere(it, [&](const Entry& e) { return drop(recipient, e); });
  }
}

// Clears the cut-off mark and everything kept for the player, then removes what other recipients
// still had queued from its scope.
void ReplicationOutbox::Disconnected(PlayerId player, Entity playerScope) {
  hold_.Disconnected(player);
  Forget(player);
  DropScope(playerScope);
}

void ReplicationOutbox::LeftArea(PlayerId player, Entity playerScope) {
  if (Empty()) return;
  // A player is in one area at a time: every scoped entry it has but its own scope's is of
  // the area it leaves.
  const auto other = [&](Entity scope) { return !scope.IsNull() && scope != playerScope; };
  if (auto it = queues_.find(player); it != queues_.end()) {
    DropWhere(it, [&](const Entry& e) { return other(e.scope); });
  }
  introducer_.DropWhere(player, [&](const Introduction& i) { return other(i.Scope()); });
  // Its scope was being sent to the members of the area it leaves. What introduced it to them
  // settles on its own as their acknowledgements come.
  DropFromEveryQueue([&](PlayerId recipient, const Entry& e) {
    // The player's own queue was dealt with above and keeps the entries of its own scope.
    return recipient != player && e.scope == playerScope;
  });
}

void ReplicationOutbox::DropScope(Entity scope) {
  // Entries without a scope carry the null entity, so going on would drop all of them from every
  // queue.
  if (scope.IsNull()) return;
  // What introduced the scope's entities goes with the scope (FollowArrivals).
  DropFromEveryQueue([&](PlayerId, const Entry& e) { return e.scope == scope; });
}

}  // namespace relay
