#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "relay/replication/outbox/CurrentStateWriter.h"
#include "relay/replication/outbox/Introduction.h"
#include "relay/replication/outbox/OutboxHold.h"
#include "relay/replication/outbox/OutboxRecordFilter.h"
#include "relay/replication/outbox/RecipientIntroductions.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// Follows what introduced entities to each recipient until its reliable channel has delivered
// it: an unreliable record overtakes whatever reliable data is still in the peer's queue, so
// the records of entities that may not have arrived are left out of the recipient's copies,
// and once they have, the current state of what was left out follows (CurrentStateWriter).
// What the introductions and their notes hold is charged to the outbox's OutboxHold; the
// recipients whose notes grew are kept for the outbox to check against the bounds. Relay
// thread only.
class OutboxIntroducer {
 public:
  using DeliveryMethod = platform::transport::DeliveryMethod;

  OutboxIntroducer(IRelayServer& relay, OutboxHold& hold) : relay_(relay), hold_(hold) {
    single_.reserve(1);
  }

  // A delta system's component, whose current state follows an arrival when a record of it
  // was left out.
  void RegisterComponent(multiplayer::NetworkedComponentId id,
                         const CurrentStateWriter::Component& component) {
    currentState_.Register(id, component);
  }

  // Nothing introduced may still be on its way to anyone.
  bool Empty() const { return count_ == 0; }
  // Introductions still followed, over all recipients, and those of one.
  std::size_t Count() const { return count_; }
  std::size_t Count(multiplayer::PlayerId recipient) const;

  // What introduces `entities` from the recipient's queue (a stream, a held entity-created
  // message), followed from now on and handed as the queue is served (Handed).
  std::shared_ptr<Introduction> Queued(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
                                       Introduction::EntityList entities);
  // A whole snapshot (`wholeScope`: of every entity of the scope) or a message that introduces
  // `entities` was just handed to the recipient's peer.
  void Introduce(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
                 Introduction::EntityList entities, bool wholeScope);
  // The queued introduction's entities before `end` were just handed to the recipient's peer.
  void Handed(multiplayer::PlayerId recipient, Introduction& introduction, std::size_t end) const;

  // Whether the entity may not have reached the recipient yet, though something brings it.
  bool AwaitsArrival(multiplayer::PlayerId recipient, platform::ecs::Entity entity,
                     platform::ecs::Entity scope) const;
  // Unreliable messages to a recipient with introductions on their way: at once, without the
  // records of entities it may not have yet. False when none of them leaves anything out (or
  // nothing is followed for it), so the batch as it is may go.
  bool SendAround(multiplayer::PlayerId recipient, std::span<const OutboxMessage> messages,
                  DeliveryMethod delivery);

  // Follows every recipient's introductions to what has arrived, and sends the current state
  // of what was left out of the unreliable records of the entities that arrived.
  void FollowArrivals(platform::ecs::EntityStore& store);
  // Drops the recipient's introductions `drop` names, and gives back what they held.
  template <class Drop>
  void DropWhere(multiplayer::PlayerId recipient, Drop&& drop) {
    auto it = introductions_.find(recipient);
    if (it == introductions_.end()) return;
    const std::size_t before = it->second.Size();
    hold_.Refund(recipient, it->second.DropWhere(drop, &dropped_));
    Recycle();
    count_ -= before - it->second.Size();
  }
  // Forgets the recipient's introductions (what they held is the hold's to forget).
  void Forget(multiplayer::PlayerId recipient);

  // The recipients whose notes grew since the last ClearGrown.
  std::span<const multiplayer::PlayerId> Grown() const { return grown_; }
  bool Grew() const { return !grown_.empty(); }
  void ClearGrown() { grown_.clear(); }

 private:
  static bool LeavesOutOnArrival(const RecipientIntroductions& introductions,
                                 const MessageAbout& about);
  void FollowArrivals(multiplayer::PlayerId recipient, RecipientIntroductions& introductions,
                      platform::ecs::EntityStore& store);
  // An introduction to follow, reused from those dropped where one is kept.
  // (`entities` none: a whole scope's.)
  std::shared_ptr<Introduction> Make(platform::ecs::Entity scope,
                                     Introduction::EntityList entities);
  // Moves the dropped introductions to the spares, emptied, as far as the spares' bound allows.
  void Recycle();

  // Every join and every connect introduces something to its recipient: the introductions
  // dropped are kept for those to come rather than made anew each time. Bounded, and emptied
  // as they are kept so that they hold no entity list or notes.
  static constexpr std::size_t kMaxSpare = 4096;

  IRelayServer& relay_;
  OutboxHold& hold_;
  // A recipient's tracker is kept, empty, until it disconnects: one per connected player at
  // most, and following a creation to every recipient makes none.
  std::unordered_map<multiplayer::PlayerId, RecipientIntroductions> introductions_;
  std::size_t count_ = 0;
  CurrentStateWriter currentState_;
  std::vector<multiplayer::PlayerId> grown_;
  Introduction::Due due_;

  // Scratch of the relay thread.
  std::vector<multiplayer::PlayerId> single_;
  platform::io::ByteWriter writer_;

  std::vector<std::shared_ptr<Introduction>> spare_;
  RecipientIntroductions::Spare dropped_;
};

}  // namespace relay
