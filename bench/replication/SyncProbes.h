#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "multiplayer/Store.h"
#include "platform/ecs/System.h"

// Timing probes on the relay thread: one before and one after the root system group's
// "Sync" group (its command-buffer playback included), and one between each pair of its
// systems. While recording, every ECS update adds one sample per system, the whole update's
// wall and thread-CPU time, and the heap allocations the update made on the relay thread.
namespace bench {

struct TickSample {
  std::int64_t wallNs = 0;
  std::int64_t cpuNs = 0;
  std::uint64_t allocations = 0;
  std::int64_t startNs = 0;  // steady clock at the start of the update
};

class SyncProbes {
 public:
  // Capacity of the sample lists; ticks beyond it are not recorded.
  static constexpr std::size_t kMaxTicks = 20'000;

  // Rearranges the groups; call before the relay thread runs the world.
  void Install(multiplayer::Store& world, platform::ecs::SystemGroup& sync);
  void SetRecording(bool on) { recording_.store(on, std::memory_order_release); }

  // Copies, safe from any thread.
  std::vector<std::string> SystemNames() const { return names_; }
  std::vector<TickSample> Ticks() const;
  // Per system, one duration per recorded tick (ns).
  std::vector<std::vector<std::int64_t>> SystemDurations() const;
  void Clear();
  // The relay thread's id once the world has run at least once; 0 before.
  pid_t RelayThreadId() const { return relayTid_.load(); }

 private:
  void OnStart();
  void OnBetween(std::size_t index);
  void OnEnd();

  std::vector<std::string> names_;
  std::atomic<bool> recording_{false};
  std::atomic<pid_t> relayTid_{0};
  // Relay thread only, between the start and end probes.
  bool active_ = false;
  std::int64_t startWall_ = 0;
  std::int64_t startCpu_ = 0;
  std::vector<std::int64_t> marks_;

  mutable std::mutex mutex_;  // guards the recorded samples below
  std::vector<TickSample> ticks_;
  std::vector<std::vector<std::int64_t>> durations_;
};

}  // namespace bench
