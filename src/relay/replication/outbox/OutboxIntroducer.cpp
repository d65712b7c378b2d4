/*
 * Keeps, for each recipient, a list of introductions whose data may not have arrived, and adjusts
 * unreliable sends to it. Queued and Introduce add to the list, Handed passes on the reliable
 * queue's position, SendAround cuts out the records still awaited and notes their components, and
 * FollowArrivals compares positions, drops what is done and sends the current state that is owed.
 * count_ is the sum of the list sizes and has to change with them, because FollowArrivals does
 * nothing while it is zero.
 */
#include "relay/replication/outbox/OutboxIntroducer.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace relay {

using multiplayer::PlayerId;
using platform::ecs::Entity;

std::size_t OutboxIntroducer::Count(PlayerId recipient) const {
  auto it = introductions_.find(recipient);
  return it == introductions_.end() ? 0 : it->second.Size();
}

std::shared_ptr<Introduction> OutboxIntroducer::Queued(PlayerId recipient, Entity scope,
                                                       Introduction::EntityList entities) {
  auto introduction = Make(scope, std::move(entities));
  introduction->SetInQueue(true);
  // The queue's entry that carries it checks the bounds as it is held.
  hold_.Charge(recipient, introduction->HeldBytes());
  introductions_[recipient].Add(introduction);
  ++count_;
  return introduction;
}

void OutboxIntroducer::Introduce(PlayerId recipient, Entity scope,
                                 Introduction::EntityList entities, bool wholeScope) {
  // Make takes a null list to mean a whole scope, so without wholeScope a null or empty list has
  // to stop here.
  if (hold_.IsCutOff(recipient) || (!wholeScope && (!entities || entities->empty()))) return;
  // Expects the message to be in the peer's queue already: with 7 delivered of 10 queued the
  // introduction is handed position 10, while 10 of 10 leaves nothing to wait for and makes none.
  const auto room = relay_.QueueRoom(recipient);
  // Without a budget to follow there is no telling what arrived: nothing is held back.
  if (!room || room->orderedDelivered >= room->orderedQueued) return;
  auto introduction = Make(scope, wholeScope ? nullptr : std::move(entities));
  introduction->Handed(introduction->Size(), room->orderedQueued);
  // HeldBytes is read before the pointer moves into the list. grown_ may name a recipient more
  // than once.
  hold_.Charge(recipient, introduction->HeldBytes());
  grown_.push_back(recipient);
  introductions_[recipient].Add(std::move(introduction));
  ++count_;
}

void OutboxIntroducer::Handed(PlayerId recipient, Introduction& introduction,
                              std::size_t end) const {
  const auto room = relay_.QueueRoom(recipient);
  introduction.Handed(end, room ? room->orderedQueued : 0);
}

bool OutboxIntroducer::AwaitsArrival(PlayerId recipient, Entity entity, Entity scope) const {
  auto it = introductions_.find(recipient);
  return it != introductions_.end() && it->second.Awaits(entity, scope);
}

bool OutboxIntroducer::LeavesOutOnArrival(const RecipientIntroductions& introductions,
                                          const MessageAbout& about) {
  if (introductions.Empty()) return false;
  return record_filter::LeavesOut(about,
                                  [&](Entity e) { return introductions.Awaits(e, about.scope); });
}

bool OutboxIntroducer::SendAround(PlayerId recipient, std::span<const OutboxMessage> messages,
                                  DeliveryMethod delivery) {
  auto it = introductions_.find(recipient);
  if (it == introductions_.end()) return false;
  RecipientIntroductions& introductions = it->second;
  // An unreliable record overtakes whatever reliable data is still on its way: it waits for
  // its entity to arrive, not only to be written.
  const bool leavesOut = std::any_of(messages.begin(), messages.end(), [&](const OutboxMessage& m) {
    // This first pass only asks and notes nothing, so a false return leaves the batch untouched
    // for the caller.
    return m.except != recipient && LeavesOutOnArrival(introductions, m.about);
  });
  if (!leavesOut) return false;
  // Message by message, so that the recipient gets them in the batch's order.
  single_.assign(1, recipient);
  std::size_t newlyHeld = 0;
  for (const OutboxMessage& m : messages) {
    if (m.except == recipient) continue;
    writer_.Reset();
    // True only if some record is awaited, so AppendWithout, which reads the first record
    // unchecked, never gets an empty list here.
    if (!LeavesOutOnArrival(introductions, m.about)) {
      writer_.WriteBytes(m.bytes);
    } else {
      const std::uint64_t components =
          m.about.component ? Introduction::Bit(*m.about.component) : 0;
      // In a 20-byte message with records at 4, 10 and 15, awaiting only the second writes bytes 0
      // to 9 and 15 to 19.
      const bool kept = record_filter::AppendWithout(
          m.bytes, m.about,
          [&](Entity entity) {
            return introductions.AwaitsNoting(entity, m.about.scope, components, newlyHeld);
          },
          [&](std::span<const std::uint8_t> piece) { writer_.WriteBytes(piece); });
      // The message is not sent, but the notes taken for it stay and are charged below.
      if (!kept) continue;
    }
    relay_.SendToAll(single_, writer_, delivery);
  }
  if (newlyHeld > 0) {
    hold_.Charge(recipient, newlyHeld);
    grown_.push_back(recipient);
  }
  // True even if no message had anything left to send: the caller must not send the batch again.
  return true;
}

void OutboxIntroducer::FollowArrivals(platform::ecs::EntityStore& store) {
  if (count_ == 0) return;
  for (auto& [recipient, introductions] : introductions_) {
    FollowArrivals(recipient, introductions, store);
  }
}

void OutboxIntroducer::FollowArrivals(PlayerId recipient, RecipientIntroductions& introductions,
                                      platform::ecs::EntityStore& store) {
  if (introductions.Empty()) return;
  const auto room = relay_.QueueRoom(recipient);
  const std::optional<std::uint64_t> delivered =
      room ? std::optional<std::uint64_t>(room->orderedDelivered) : std::nullopt;
  // All recipients share due_ and Arrived appends to it, so leftovers would go to the wrong
  // recipient.
  due_.clear();
  // An introduction still in the queue (a stream being written, a held message) stays listed;
  // one that has left it goes once all it handed has arrived.
  const std::size_t before = introductions.Size();
  const std::size_t released = introductions.Arrived(
      delivered, due_, [&](Entity scope) { return store.IsAlive(scope); }, &dropped_);
  // With 5 introductions before and 3 after, count_ falls by 2.
  count_ -= before - introductions.Size();
  hold_.Refund(recipient, released);
  Recycle();
  currentState_.Send(recipient, due_, store, relay_);
  due_.clear();
}

void OutboxIntroducer::Forget(PlayerId recipient) {
  if (auto it = introductions_.find(recipient); it != introductions_.end()) {
    count_ -= it->second.Size();
    // Size is subtracted first because this empties the list. Introductions that a queue entry
    // still holds are let go, not put in dropped_.
    it->second.DropWhere([](const Introduction&) { return true; }, &dropped_);
    introductions_.erase(it);
    Recycle();
  }
}

std::shared_ptr<Introduction> OutboxIntroducer::Make(Entity scope,
                                                     Introduction::EntityList entities) {
  if (spare_.empty()) {
    return entities ? std::make_shared<Introduction>(scope, std::move(entities))
                    : std::make_shared<Introduction>(scope);
  }
  std::shared_ptr<Introduction> introduction = std::move(spare_.back());
  spare_.pop_back();
  introduction->Reuse(scope, std::move(entities));
  return introduction;
}

void OutboxIntroducer::Recycle() {
  for (auto& introduction : dropped_) {
    // Once the spares are full, the clear below frees the rest.
    if (spare_.size() >= kMaxSpare) break;
    introduction->Clear();
    spare_.push_back(std::move(introduction));
  }
  dropped_.clear();
}

}  // namespace relay
