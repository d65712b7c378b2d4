/*
 * Runs the chant as a countdown over the main characters in the world. Each update counts the
 * eligible ones, moves the timer and sends at most one state message, which goes to all main
 * characters, eligible or not. The registration class at the end places the system in its own
 * group under the root.
 */
#include "talvor/server/BeguilingChantSystem.h"

#include <memory>

#include "platform/io/ByteWriter.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/server/TalvorRpcCodes.h"

namespace talvor::server {

using platform::ecs::Entity;

namespace {
platform::ecs::Signature MainCharacters(platform::ecs::EntityStore& store) {
  platform::ecs::Signature with;
  with.set(store.TypeOf<MainCharacterComponent>());
  return with;
}
}  // namespace

BeguilingChantSystem::BeguilingChantSystem(platform::ecs::EntityStore& store,
                                           ITalvorServerPort& port,
                                           platform::logging::Logger logger)
    : QuerySystem(store, "BeguilingChantSystem", MainCharacters(store)),
      port_(port),
      logger_(std::move(logger)) {}

void BeguilingChantSystem::OnUpdate() {
  std::int32_t eligible = 0;
  GetQuery().ForEach<const MainCharacterComponent>([&](Entity, const MainCharacterComponent& c) {
    if (c.beguilingChantEligible) ++eligible;
  });

  // With nobody eligible the timer stands still, and an active chant ends at once with its phase
  // refilled.
  if (eligible == 0) {
    if (active_) {
      active_ = false;
      timer_ = kPhaseMs;
      SendToAll(BeguilingChantState::Inactive);
    }
  } else {
    timer_ -= static_cast<float>(Time().deltaMs);
    // The test is strict: with 50 ms steps from 90,000, the timer reaches 9,000 after 81,000 ms
    // and the warning goes out one step later, at 8,950. The flag keeps it to one per inactive
    // phase.
    if (!warned_ && !active_ && timer_ < kWarningMs) {
      warned_ = true;
      SendToAll(BeguilingChantState::Warning);
    } else if (timer_ < 0) {
      // Ends either phase. The timer restarts from the full length, so time overshot below zero is
      // not carried over.
      active_ = !active_;
      warned_ = false;
      timer_ = kPhaseMs;
      SendToAll(active_ ? BeguilingChantState::Active : BeguilingChantState::Inactive);
    } else if (eligible != previousEligible_) {
      // A single character becoming eligible after none starts the chant immediately, without a
      // warning.
      if (previousEligible_ == 0 && eligible == 1) {
        timer_ = kPhaseMs;
        active_ = true;
      }
      // A changed count repeats the current state, so a newly eligible character's player learns
      // it before the next phase change.
      SendToAll(active_ ? BeguilingChantState::Active : BeguilingChantState::Inactive);
    }
  }
  previousEligible_ = eligible;
}

void BeguilingChantSystem::SendToAll(BeguilingChantState state) {
  platform::io::ByteWriter writer;
  writer.WriteU8(static_cast<std::uint8_t>(TalvorRpcCode::BeguilingChant));
  writer.WriteU8(static_cast<std::uint8_t>(state));
  GetQuery().ForEach<const MainCharacterComponent>([&](Entity, const MainCharacterComponent& c) {
    // A player without a peer is logged and skipped; the rest still get the message.
    if (!port_.SendTo(c.playerId, writer, platform::transport::DeliveryMethod::ReliableOrdered)) {
      logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", c.playerId);
    }
  });
}

TalvorSystemRegistration::TalvorSystemRegistration(platform::ecs::SystemGroup& root,
                                                   ITalvorServerPort& port,
                                                   platform::logging::Logger logger) {
  auto group = std::make_unique<platform::ecs::SystemGroup>(root.Store(), kGroupName);
  // The pointer is taken before the group moves into the root. Moving the unique_ptr leaves the
  // system at the same address, so the pointer holds for as long as the root keeps the group.
  chant_ =
      &group->Add(std::make_unique<BeguilingChantSystem>(root.Store(), port, std::move(logger)));
  root.Add(std::move(group));
}

}  // namespace talvor::server
