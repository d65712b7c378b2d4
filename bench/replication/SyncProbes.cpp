/*
 * Times each update by rebuilding the child lists of the root and Sync groups with callback
 * systems in between. A recorded update runs OnStart, then OnBetween with rising indexes, then
 * OnEnd, which turns the working marks into samples under the mutex.
 */
#include "SyncProbes.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "AllocationCounter.h"

namespace bench {

namespace {

std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts only the calling thread's CPU time, so both readings of a pair must come from one thread.
std::int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A system that only calls back: the std::function is made once and calling it allocates
// nothing.
class Probe final : public platform::ecs::SystemBase {
 public:
  Probe(platform::ecs::EntityStore& store, std::string name, std::function<void()> callback)
      : SystemBase(store, std::move(name)), callback_(std::move(callback)) {}

 protected:
  void OnUpdate() override { callback_(); }

 private:
  std::function<void()> callback_;
};

}  // namespace

void SyncProbes::Install(multiplayer::Store& world, platform::ecs::SystemGroup& sync) {
  auto& store = world.Wrapped();
  auto& root = world.RootSystemGroup();
  // Root: start probe, the Sync group, end probe, then whatever followed Sync.
  std::vector<std::unique_ptr<platform::ecs::SystemBase>> rootChildren;
  while (root.Size() > 0) rootChildren.push_back(root.Remove(root.At(0)));
  root.Add(std::make_unique<Probe>(store, "probe start", [this] { OnStart(); }));
  for (auto& child : rootChildren) {
    // Compared before the move below empties child. Sync must be a direct child of root, or no end
    // probe is added.
    const bool isSync = child.get() == &sync;
    root.Add(std::move(child));
    if (isSync) root.Add(std::make_unique<Probe>(store, "probe end", [this] { OnEnd(); }));
  }
  // Sync: a probe before each system and one after the last.
  std::vector<std::unique_ptr<platform::ecs::SystemBase>> systems;
  while (sync.Size() > 0) systems.push_back(sync.Remove(sync.At(0)));
  for (std::size_t i = 0; i < systems.size(); ++i) {
    names_.push_back(systems[i]->Name());
    // Probe i marks the start of system i and the end of system i - 1, so three systems need four
    // marks.
    sync.Add(std::make_unique<Probe>(store, "probe", [this, i] { OnBetween(i); }));
    sync.Add(std::move(systems[i]));
  }
  sync.Add(std::make_unique<Probe>(store, "probe", [this, n = systems.size()] { OnBetween(n); }));
  marks_.assign(systems.size() + 1, 0);
  // Reserved up front so that recording a tick does not reallocate these lists.
  ticks_.reserve(kMaxTicks);
  durations_.assign(systems.size(), {});
  for (auto& d : durations_) d.reserve(kMaxTicks);
}

void SyncProbes::OnStart() {
  if (relayTid_.load(std::memory_order_relaxed) == 0) relayTid_ = gettid();
  // Latched for the whole update: switching recording midway neither starts a partial sample nor
  // leaves allocation counting running.
  active_ = recording_.load(std::memory_order_acquire);
  if (!active_) return;
  startWall_ = WallNs();
  startCpu_ = ThreadCpuNs();
  StartCountingAllocations();
}

void SyncProbes::OnBetween(std::size_t index) {
  if (active_) marks_[index] = WallNs();
}

void SyncProbes::OnEnd() {
  if (!active_) return;
  // Counting stops first and the clocks are read before the lock, so storing the sample is not
  // measured.
  const std::uint64_t allocations = StopCountingAllocations();
  TickSample sample;
  sample.wallNs = WallNs() - startWall_;
  sample.cpuNs = ThreadCpuNs() - startCpu_;
  sample.allocations = allocations;
  sample.startNs = startWall_;
  active_ = false;
  std::lock_guard lock(mutex_);
  // A full list drops the tick from both lists, so the same position in each means the same tick.
  if (ticks_.size() >= kMaxTicks) return;
  ticks_.push_back(sample);
  // Marks 100, 250 and 300 give durations 150 and 50.
  for (std::size_t i = 0; i < durations_.size(); ++i)
    durations_[i].push_back(marks_[i + 1] - marks_[i]);
}

std::vector<TickSample> SyncProbes::Ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

std::vector<std::vector<std::int64_t>> SyncProbes::SystemDurations() const {
  std::lock_guard lock(mutex_);
  return durations_;
}

void SyncProbes::Clear() {
  std::lock_guard lock(mutex_);
  ticks_.clear();
  // Only the inner lists are emptied, so there is still one per system.
  for (auto& d : durations_) d.clear();
}

}  // namespace bench
