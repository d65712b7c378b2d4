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
  std::sort(entities->begin(), entities->end(), HandleLess);
  return entities;
}

bool LeavesWhole(const std::optional<platform::transport::SendRoom>& room, std::size_t length) {
  if (!room) return true;
  const std::size_t cost = platform::transport::NetPeer::QueuedCost(
      length, platform::transport::DeliveryMethod::ReliableOrdered);
  return cost <= room->room && room->queued + cost <= room->limit / 2;
}

namespace {
bool IsStream(const ReplicationOutbox::Entry& e) { return e.kind != Kind::Message; }

bool StreamAwaits(const ReplicationOutbox::Entry& stream, Entity entity) {
  const auto& list = *stream.entities;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(stream.next);
  return std::binary_search(from, list.end(), entity, HandleLess);
}
}  // namespace

ReplicationOutbox::ReplicationOutbox(IRelayServer& relay, platform::logging::Logger logger)
    : relay_(relay), hold_(relay, std::move(logger)) {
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

bool ReplicationOutbox::AwaitsAny(const Queue& queue, Entity entity) const {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const Entry& e) { return IsStream(e) && StreamAwaits(e, entity); });
}

bool ReplicationOutbox::AwaitsArrival(PlayerId recipient, Entity entity, Entity scope) {
  auto it = introductions_.find(recipient);
  return it != introductions_.end() && it->second.Awaits(entity, scope);
}

std::uint64_t ReplicationOutbox::OrderedQueued(PlayerId recipient) const {
  const auto room = relay_.QueueRoom(recipient);
  return room ? room->orderedQueued : 0;
}

std::shared_ptr<Introduction> ReplicationOutbox::AddIntroduction(
    PlayerId recipient, Entity scope, Introduction::EntityList entities) {
  auto introduction = std::make_shared<Introduction>(scope, std::move(entities));
  introduction->SetInQueue(true);
  // The entry's Hold that follows checks the bounds.
  hold_.Charge(recipient, introduction->HeldBytes());
  IntroductionsOf(recipient).Add(introduction);
  ++introductionCount_;
  return introduction;
}

void ReplicationOutbox::Introduce(PlayerId recipient, Entity scope,
                                  Introduction::EntityList entities, bool wholeScope) {
  if (hold_.IsCutOff(recipient) || (!wholeScope && (!entities || entities->empty()))) return;
  const auto room = relay_.QueueRoom(recipient);
  // Without a budget to follow there is no telling what arrived: nothing is held back.
  if (!room || room->orderedDelivered >= room->orderedQueued) return;
  auto introduction = wholeScope ? std::make_shared<Introduction>(scope)
                                 : std::make_shared<Introduction>(scope, std::move(entities));
  introduction->Handed(introduction->Size(), room->orderedQueued);
  hold_.Charge(recipient, introduction->HeldBytes());
  grown_.push_back(recipient);
  IntroductionsOf(recipient).Add(std::move(introduction));
  ++introductionCount_;
}

bool ReplicationOutbox::CarriesEntities(const platform::io::ByteWriter& whole) {
  constexpr std::size_t kCountAt = multiplayer::replication::kCodeSize + NetworkId::kWireSize;
  const auto bytes = whole.Data();
  if (bytes.size() < kCountAt + multiplayer::replication::kCountSize) return true;
  platform::io::ByteReader reader(bytes.subspan(kCountAt));
  return reader.ReadI32() > 0;
}

void ReplicationOutbox::FollowArrivals(PlayerId recipient, RecipientIntroductions& introductions,
                                       platform::ecs::EntityStore& store) {
  if (introductions.Empty()) return;
  const auto room = relay_.QueueRoom(recipient);
  const std::optional<std::uint64_t> delivered =
      room ? std::optional<std::uint64_t>(room->orderedDelivered) : std::nullopt;
  due_.clear();
  // An introduction still in the queue (a stream being written, a held message) stays listed;
  // one that has left it goes once all it handed has arrived.
  const std::size_t before = introductions.Size();
  const std::size_t released =
      introductions.Arrived(delivered, due_, [&](Entity scope) { return store.IsAlive(scope); });
  introductionCount_ -= before - introductions.Size();
  hold_.Refund(recipient, released);
  currentState_.Send(recipient, due_, store, relay_);
  due_.clear();
}

template <class Drop>
void ReplicationOutbox::DropIntroductionsWhere(PlayerId recipient,
                                               RecipientIntroductions& introductions, Drop&& drop) {
  const std::size_t before = introductions.Size();
  hold_.Refund(recipient, introductions.DropWhere(drop));
  introductionCount_ -= before - introductions.Size();
}

void ReplicationOutbox::CheckBounds() {
  hold_.Enforce(grown_, [&](PlayerId recipient) { CutOff(recipient); });
  grown_.clear();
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

std::size_t ReplicationOutbox::Introductions(PlayerId recipient) const {
  auto it = introductions_.find(recipient);
  return it == introductions_.end() ? 0 : it->second.Size();
}

std::size_t ReplicationOutbox::HeldCost(const Entry& entry) {
  return kHeldEntryCost + (entry.kind == Kind::Message ? entry.bytes->size() : 0);
}

void ReplicationOutbox::Hold(PlayerId recipient, Queue& queue, Entry entry) {
  if (hold_.IsCutOff(recipient)) return;
  hold_.Charge(recipient, HeldCost(entry));
  queue.push_back(std::move(entry));
  ++entries_;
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

bool ReplicationOutbox::LeavesOutOnArrival(const RecipientIntroductions& introductions,
                                           const About& about) {
  if (introductions.Empty()) return false;
  return record_filter::LeavesOut(about,
                                  [&](Entity e) { return introductions.Awaits(e, about.scope); });
}

bool ReplicationOutbox::SendAround(PlayerId recipient, RecipientIntroductions& introductions,
                                   std::span<const OutboxMessage> messages,
                                   DeliveryMethod delivery) {
  // An unreliable record overtakes whatever reliable data is still on its way: it waits for
  // its entity to arrive, not only to be written.
  const bool leavesOut = std::any_of(messages.begin(), messages.end(), [&](const OutboxMessage& m) {
    return m.except != recipient && LeavesOutOnArrival(introductions, m.about);
  });
  if (!leavesOut) return false;
  // Message by message, so that the recipient gets them in the batch's order.
  single_.assign(1, recipient);
  std::size_t newlyHeld = 0;
  for (const OutboxMessage& m : messages) {
    if (m.except == recipient) continue;
    writer_.Reset();
    if (!LeavesOutOnArrival(introductions, m.about)) {
      writer_.WriteBytes(m.bytes);
    } else {
      const std::uint64_t components =
          m.about.component ? Introduction::Bit(*m.about.component) : 0;
      const bool kept = record_filter::AppendWithout(
          m.bytes, m.about,
          [&](Entity entity) {
            return introductions.AwaitsNoting(entity, m.about.scope, components, newlyHeld);
          },
          [&](std::span<const std::uint8_t> piece) { writer_.WriteBytes(piece); });
      if (!kept) continue;
    }
    relay_.SendToAll(single_, writer_, delivery);
  }
  if (newlyHeld > 0) {
    hold_.Charge(recipient, newlyHeld);
    grown_.push_back(recipient);
  }
  return true;
}

std::shared_ptr<const std::vector<std::uint8_t>> ReplicationOutbox::CopyFor(
    const Queue& queue, std::span<const std::uint8_t> bytes, const About& about,
    std::shared_ptr<const std::vector<std::uint8_t>>& shared) {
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
  if (!copy) return true;
  Entry entry;
  entry.kind = Kind::Message;
  entry.scope = about.scope;
  entry.bytes = std::move(copy);
  entry.delivery = delivery;
  if (about.introduces && *about.introduces && !(*about.introduces)->empty()) {
    entry.introduction = AddIntroduction(recipient, about.scope, *about.introduces);
  }
  Hold(recipient, queue, std::move(entry));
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
  if (entries_ == 0 && introductionCount_ == 0 && !hold_.AnyCutOff() && !introduces) {
    relay_.SendEachToAll(targets, batch_, delivery);
    return;
  }
  // A recipient with something queued holds its copies of reliable messages behind it; the
  // others get the batch at once, and so does every recipient of unreliable ones (but for the
  // records of entities it may not have yet).
  const bool holds = platform::transport::IsReliable(delivery);
  direct_.clear();
  batchShared_.assign(messages.size(), nullptr);
  for (const PlayerId target : targets) {
    if (hold_.IsCutOff(target)) continue;
    if (!holds) {
      auto it = introductions_.find(target);
      if (it == introductions_.end() || !SendAround(target, it->second, messages, delivery)) {
        direct_.push_back(target);
      }
      continue;
    }
    auto it = queues_.find(target);
    if (it == queues_.end()) {
      direct_.push_back(target);
      continue;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const OutboxMessage& m = messages[i];
      if (m.except == target) continue;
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
          if (m.except != target) Introduce(target, m.about.scope, *m.about.introduces, false);
        }
      }
    }
  }
  if (!grown_.empty()) CheckBounds();
}

ReplicationOutbox::Whole ReplicationOutbox::SendWholeNow(PlayerId recipient,
                                                         const platform::io::ByteWriter* whole) {
  if (hold_.IsCutOff(recipient)) return Whole::Gone;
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
  if (hold_.IsCutOff(recipient)) return;
  Queue& queue = queues_[recipient];
  stream.introduction = AddIntroduction(recipient, stream.scope, stream.entities);
  Hold(recipient, queue, std::move(stream));
}

bool ReplicationOutbox::ServeStream(PlayerId recipient, Entry& stream,
                                    platform::ecs::EntityStore& store,
                                    multiplayer::JobRegistry& jobs) {
  if (!stream.scope.IsNull() && !store.IsAlive(stream.scope)) return true;
  const std::size_t size = stream.entities->size();
  bool first = !stream.sentAny && stream.next == 0;
  while (first || stream.next < size) {
    first = false;
    const auto room = relay_.QueueRoom(recipient);
    if (!room) return true;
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
      stream.introduction->Handed(end, OrderedQueued(recipient));
    }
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
    if (!roomFor && (room->queued > 0 || cost <= room->limit)) return false;
  }
  SendNow(recipient, *message.bytes, message.delivery);
  if (message.introduction) {
    message.introduction->Handed(message.introduction->Size(), OrderedQueued(recipient));
  }
  return true;
}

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
    Release(recipient, front);
    if (front.introduction) front.introduction->SetInQueue(false);
    queue.pop_front();
    --entries_;
  }
  return true;
}

void ReplicationOutbox::Serve(platform::ecs::EntityStore& store, multiplayer::JobRegistry& jobs) {
  if (entries_ == 0 && introductionCount_ == 0) return;
  if (entries_ > 0) {
    serving_.clear();
    for (const auto& [recipient, queue] : queues_) serving_.push_back(recipient);
    for (const PlayerId recipient : serving_) {
      auto it = queues_.find(recipient);
      if (it == queues_.end()) continue;
      if (ServeQueue(recipient, it->second, store, jobs)) queues_.erase(recipient);
    }
    parts_.Forget();
  }
  if (introductionCount_ == 0) return;
  for (auto& [recipient, introductions] : introductions_) {
    FollowArrivals(recipient, introductions, store);
  }
}

void ReplicationOutbox::Forget(PlayerId recipient) {
  if (auto it = queues_.find(recipient); it != queues_.end()) {
    entries_ -= it->second.size();
    queues_.erase(it);
  }
  if (auto it = introductions_.find(recipient); it != introductions_.end()) {
    introductionCount_ -= it->second.Size();
    introductions_.erase(it);
  }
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
    Release(it->first, *e);
    if (e->introduction) e->introduction->SetInQueue(false);
    e = queue.erase(e);
    --entries_;
  }
  if (queue.empty()) queues_.erase(it);
}

template <class Drop>
void ReplicationOutbox::DropFromEveryQueue(Drop&& drop) {
  if (entries_ == 0) return;
  // Only recipients with something queued have a queue: a leave or an ended scope costs
  // nothing for the others, whatever their introductions.
  serving_.clear();
  for (const auto& [recipient, queue] : queues_) serving_.push_back(recipient);
  for (const PlayerId recipient : serving_) {
    auto it = queues_.find(recipient);
    if (it != queues_.end()) DropWhere(it, [&](const Entry& e) { return drop(recipient, e); });
  }
}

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
  if (auto it = introductions_.find(player); it != introductions_.end()) {
    DropIntroductionsWhere(player, it->second,
                           [&](const Introduction& i) { return other(i.Scope()); });
  }
  // Its scope was being sent to the members of the area it leaves. What introduced it to them
  // settles on its own as their acknowledgements come.
  DropFromEveryQueue([&](PlayerId recipient, const Entry& e) {
    return recipient != player && e.scope == playerScope;
  });
}

void ReplicationOutbox::DropScope(Entity scope) {
  if (scope.IsNull()) return;
  // What introduced the scope's entities goes with the scope (FollowArrivals).
  DropFromEveryQueue([&](PlayerId, const Entry& e) { return e.scope == scope; });
}

}  // namespace relay
