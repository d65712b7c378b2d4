#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ReplicationFixture.h"
#include "platform/logging/CaptureSink.h"

namespace relay_test {
namespace {

using namespace std::chrono_literals;

// Records each run of the systems; throws while `fail` is set.
class ProbeSystem : public platform::ecs::SystemBase {
 public:
  explicit ProbeSystem(platform::ecs::EntityStore& store) : SystemBase(store, "Probe") {}
  std::vector<platform::ecs::UpdateTime> runs;
  bool fail = false;

 protected:
  void OnUpdate() override {
    runs.push_back(Time());
    if (fail) throw std::runtime_error("probe failure");
  }
};

class EcsLoopTest : public ::testing::Test {
 protected:
  EcsLoopTest()
      : probe(world.store.RootSystemGroup().Add(std::make_unique<ProbeSystem>(world.wrapped))) {}
  void Start() { world.relay.OnServerStarting.Raise(std::stop_token{}); }
  void Tick() { world.relay.OnServerUpdate.Raise(world.context); }

  ServerWorld world;
  ProbeSystem& probe;
};

TEST_F(EcsLoopTest, SystemsRunOnceSixteenWholeMillisecondsPassed) {
  Start();
  world.clock.Advance(15900us);
  Tick();
  EXPECT_TRUE(probe.runs.empty()) << "15.9 ms is 15 whole milliseconds";
  world.clock.Advance(100us);
  Tick();
  ASSERT_EQ(probe.runs.size(), 1u);
  EXPECT_EQ(probe.runs[0].deltaMs, 16);
  EXPECT_EQ(probe.runs[0].totalMs, 16);

  // A run that takes 30 ms: the next interval counts from its end.
  probe.runs.clear();
  world.clock.Advance(5ms);
  Tick();
  world.clock.Advance(10ms);
  Tick();
  world.clock.Advance(5ms);
  Tick();
  ASSERT_EQ(probe.runs.size(), 1u);
  EXPECT_EQ(probe.runs[0].deltaMs, 20);
  EXPECT_EQ(probe.runs[0].totalMs, 36);
}

TEST_F(EcsLoopTest, PlaybackAndQueuedWorkRunOnEveryTickAndAfterTheSystems) {
  Start();
  std::vector<std::string> order;
  auto& commands = world.loop.Commands();
  const auto entity = world.wrapped.CreateEntity();
  std::thread web([&] {
    world.loop.Scheduler().Schedule(
        [](platform::ecs::CommandBuffer&, std::vector<std::string>* o, ProbeSystem* p) {
          o->push_back(p->runs.empty() ? "queued before systems" : "queued after systems");
        },
        &order, &probe);
  });
  web.join();
  commands.Delete(entity);
  world.clock.Advance(16ms);
  Tick();
  EXPECT_FALSE(world.wrapped.IsAlive(entity)) << "played back on the tick";
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "queued after systems");

  // A tick without a run of the systems still plays back and drains the queue.
  const auto second = world.wrapped.CreateEntity();
  commands.Delete(second);
  std::thread([&] {
    world.loop.Scheduler().Schedule(
        [](platform::ecs::CommandBuffer&, std::vector<std::string>* o) { o->push_back("again"); },
        &order);
  }).join();
  Tick();
  EXPECT_EQ(probe.runs.size(), 1u);
  EXPECT_FALSE(world.wrapped.IsAlive(second));
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(EcsLoopTest, AFailingStepIsLoggedAndTheOtherStepsStillRun) {
  platform::logging::ScopedCapture capture;
  Start();
  probe.fail = true;
  bool ran = false;
  std::thread([&] {
    world.loop.Scheduler().Schedule([](platform::ecs::CommandBuffer&, bool* r) { *r = true; },
                                    &ran);
  }).join();
  world.clock.Advance(16ms);
  EXPECT_NO_THROW(Tick());
  EXPECT_TRUE(ran) << "the scheduler ran although the systems failed";
  EXPECT_TRUE(
      capture->Contains("ECS system {System} failed ({Suppressed} more failures not logged)"));
  // The failure was the system's own: the run counts as done and the next comes 16 ms later,
  // not on every tick.
  probe.fail = false;
  Tick();
  EXPECT_EQ(probe.runs.size(), 1u);
  world.clock.Advance(16ms);
  Tick();
  EXPECT_EQ(probe.runs.size(), 2u);
}

// A system that throws on every run (a Movie delta that can no longer be written did). It
// used to throw out of the whole root group: every later system (other deltas, the game's
// group) was skipped, the frame stopwatch was never restarted, so the run was retried and
// logged on every 5 ms tick. Now it skips only itself, and its failure is logged at most
// once per second.
TEST_F(EcsLoopTest, AFailingSystemSkipsOnlyItselfAndIsLoggedAtACappedRate) {
  auto& root = world.store.RootSystemGroup();
  auto& sync = root.Add(std::make_unique<platform::ecs::SystemGroup>(world.wrapped, "SyncProbe"));
  auto& failing = sync.Add(std::make_unique<ProbeSystem>(world.wrapped));
  auto& afterInGroup = sync.Add(std::make_unique<ProbeSystem>(world.wrapped));
  auto& game = root.Add(std::make_unique<platform::ecs::SystemGroup>(world.wrapped, "GameProbe"));
  auto& inNextGroup = game.Add(std::make_unique<ProbeSystem>(world.wrapped));
  failing.fail = true;

  platform::logging::ScopedCapture capture;
  Start();
  for (int i = 0; i < 600; ++i) {  // 3 s of 5 ms ticks
    world.clock.Advance(5ms);
    Tick();
  }
  const std::size_t runs = failing.runs.size();
  EXPECT_GE(runs, 100u);
  EXPECT_LE(runs, 200u) << "one run per 16 ms interval, not one per tick";
  EXPECT_EQ(afterInGroup.runs.size(), runs);
  EXPECT_EQ(inNextGroup.runs.size(), runs);
  EXPECT_EQ(probe.runs.size(), runs);
  const auto lines =
      capture->WithTemplate("ECS system {System} failed ({Suppressed} more failures not logged)");
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 4u);
  EXPECT_FALSE(capture->Contains("ECS update step {Step} failed"));
}

TEST_F(EcsLoopTest, BeforeTheStartAndAfterTheStopSchedulingRunsInline) {
  bool ran = false;
  std::thread([&] {
    world.loop.Scheduler().Schedule([](platform::ecs::CommandBuffer&, bool* r) { *r = true; },
                                    &ran);
  }).join();
  EXPECT_TRUE(ran);
  Start();
  world.relay.OnServerStopped.Raise();
  ran = false;
  std::thread([&] {
    world.loop.Scheduler().Schedule([](platform::ecs::CommandBuffer&, bool* r) { *r = true; },
                                    &ran);
  }).join();
  EXPECT_TRUE(ran);
  world.clock.Advance(100ms);
  EXPECT_EQ(world.loop.TotalMilliseconds(), 0) << "the stopwatches stopped with the server";
}

TEST_F(EcsLoopTest, DisposeUnsubscribesFromTheRelay) {
  Start();
  world.loop.Dispose();
  world.clock.Advance(20ms);
  Tick();
  EXPECT_TRUE(probe.runs.empty());
  EXPECT_FALSE(world.relay.OnServerUpdate.HasHandlers());
}

}  // namespace
}  // namespace relay_test
