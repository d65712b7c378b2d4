#pragma once

#include <cstdint>

#include "platform/ecs/System.h"
#include "platform/logging/Logger.h"
#include "talvor/server/ITalvorServerPort.h"

namespace talvor::server {

enum class BeguilingChantState : std::uint8_t { Inactive = 0, Warning = 1, Active = 2 };

// The server-wide chant cycle: while a main character is eligible, 90 s
// active, then inactive with a warning 9 s before it turns active again. Every
// change is announced with RPC 150 to the player of every main character. The
// clock is the ECS run's delta time, so tests step it through Update.
class BeguilingChantSystem : public platform::ecs::QuerySystem {
 public:
  static constexpr float kPhaseMs = 90000.0f;
  static constexpr float kWarningMs = 9000.0f;

  BeguilingChantSystem(platform::ecs::EntityStore& store, ITalvorServerPort& port,
                       platform::logging::Logger logger);

  void SendToAll(BeguilingChantState state);

  float TimerMs() const { return timer_; }
  bool IsActive() const { return active_; }

 protected:
  void OnUpdate() override;

 private:
  ITalvorServerPort& port_;
  platform::logging::Logger logger_;
  float timer_ = kPhaseMs;
  std::int32_t previousEligible_ = 0;
  bool active_ = false;
  bool warned_ = false;
};

// Appends the group "Talvor" holding the chant system to the world's root
// group; constructed after the replication group "Sync" so it runs after it.
class TalvorSystemRegistration {
 public:
  static constexpr const char* kGroupName = "Talvor";

  TalvorSystemRegistration(platform::ecs::SystemGroup& root, ITalvorServerPort& port,
                           platform::logging::Logger logger);

  BeguilingChantSystem& Chant() const { return *chant_; }

 private:
  BeguilingChantSystem* chant_ = nullptr;
};

}  // namespace talvor::server
