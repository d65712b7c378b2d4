#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ecs/Entity.h"
#include "relay/replication/outbox/Introduction.h"

namespace relay {

// What introduced entities to one recipient and may not have arrived yet: snapshots, parts and
// entity-created messages handed to its peer, and streams and held messages still queued
// (InQueue). Relay thread only.
class RecipientIntroductions {
 public:
  using Due = Introduction::Due;
  // Where dropped introductions nothing else holds go, for the caller to reuse.
  using Spare = std::vector<std::shared_ptr<Introduction>>;

  bool Empty() const { return list_.empty(); }
  std::size_t Size() const { return list_.size(); }

  // Follows `introduction` from now on; returns it.
  Introduction& Add(std::shared_ptr<Introduction> introduction);
  // Whether the entity, of a message of `scope`, may not have reached the recipient yet.
  bool Awaits(platform::ecs::Entity entity, platform::ecs::Entity scope) const;
  // The same; notes `components` for it in each introduction still bringing it (the one
  // handed last arrives last, and the current state follows that one too). Returns in
  // `newlyHeld` what the notes newly hold.
  bool AwaitsNoting(platform::ecs::Entity entity, platform::ecs::Entity scope,
                    std::uint64_t components, std::size_t& newlyHeld);
  // The recipient has everything up to `delivered` (none: taken as arrived): appends what
  // became due (Introduction::Arrived), and drops the introductions that are done (all they
  // handed arrived and none is queued) or whose scope is gone. Returns what the dropped ones'
  // notes held.
  template <class ScopeAlive>
  std::size_t Arrived(std::optional<std::uint64_t> delivered, Due& due, ScopeAlive&& alive,
                      Spare* spare = nullptr) {
    for (const auto& introduction : list_) introduction->Arrived(delivered, due);
    return DropWhere(
        [&](const Introduction& i) {
          return (!i.Scope().IsNull() && !alive(i.Scope())) || (!i.InQueue() && i.Settled());
        },
        spare);
  }
  // Drops the introductions `drop` names; returns what their notes held. Those nothing else
  // holds go to `spare` (if any).
  template <class Drop>
  std::size_t DropWhere(Drop&& drop, Spare* spare = nullptr) {
    std::size_t released = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (drop(*list_[i])) {
        released += list_[i]->HeldBytes();
        if (spare != nullptr && list_[i].use_count() == 1) spare->push_back(std::move(list_[i]));
        continue;
      }
      if (kept != i) list_[kept] = std::move(list_[i]);
      ++kept;
    }
    list_.resize(kept);
    return released;
  }
  // What the notes of all hold.
  std::size_t HeldBytes() const;

 private:
  std::vector<std::shared_ptr<Introduction>> list_;
};

}  // namespace relay
