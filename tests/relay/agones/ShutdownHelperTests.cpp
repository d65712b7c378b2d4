/*
 * Checks a shutdown timer by moving a manual clock and raising the relay's update event by hand,
 * then counting the shutdown calls that reach a fake SDK. Allocations and the last departure arm a
 * deadline, a connecting player clears it, and a tick compares it with the clock, so advancing
 * time alone triggers nothing. The shutdown call can still be in flight when a tick returns, which
 * is why tests wait for the counter first and read the final total only after the helper is gone.
 */
#include <gtest/gtest.h>

#include "platform/logging/CaptureSink.h"
#include "relay/agones/AgonesFakes.h"
#include "relay/agones/ShutdownHelper.h"
#include "support/FakeRelayServer.h"
#include "support/ManualClock.h"

namespace relay::agones {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShuttingDown = "Shutting down server";

class ShutdownHelperTest : public ::testing::Test {
 protected:
  void Tick() { relay_.OnServerUpdate.Raise(relay_.context); }
  // Steps time by `by` and ticks once.
  void Step(std::chrono::nanoseconds by) {
    clock_.Advance(by);
    Tick();
  }
  std::string TimeOf(const char* tmpl) {
    const auto events = capture_->WithTemplate(tmpl);
    if (events.empty()) return "<none>";
    return platform::logging::ValueText(*events.back().Find("Time"), false);
  }
  // Destroys the helper, so a test may call this only after its last use of helper_.
  int Shutdowns() {
    helper_.reset();  // joins any shutdown call in flight
    return sdk_.shutdowns.load();
  }

  // Members are destroyed in reverse order, so the helper goes first, while the SDK, relay and
  // clock it was built with still exist. Keep helper_ last.
  platform::logging::ScopedCapture capture_;
  relay::testing::FakeRelayServer relay_;
  testing::FakeSdk sdk_;
  test_support::ManualClock clock_;
  std::unique_ptr<ShutdownHelper> helper_ =
      std::make_unique<ShutdownHelper>(sdk_, relay_, platform::logging::Logger("Idle"), clock_);
};

TEST_F(ShutdownHelperTest, AllocationArmsFiveMinutesAndTheFirstPlayerClearsIt) {
  helper_->OnLastAllocated(clock_.UtcNow() - 1min);
  EXPECT_EQ(TimeOf("Last allocated {Time} ago, resetting shutdown timer"), "00:01:00");
  // The allocation is already one minute old, so four of the five minutes remain and this stops
  // one second short of the deadline.
  Step(3min + 59s);
  helper_->OnPlayerConnected();
  EXPECT_TRUE(capture_->Contains("First player connected, not shutting down..."));
  Step(1h);
  // A later connection while no deadline is armed logs nothing.
  capture_->Clear();
  helper_->OnPlayerConnected();
  EXPECT_TRUE(capture_->Events().empty());
  EXPECT_EQ(Shutdowns(), 0);
}

TEST_F(ShutdownHelperTest, NoPlayerAfterAnAllocationShutsDownExactlyOnce) {
  helper_->OnLastAllocated(clock_.UtcNow());
  Step(5min);  // not yet: the deadline must be passed
  EXPECT_FALSE(capture_->Contains(kShuttingDown));
  Step(1ms);
  ASSERT_TRUE(sdk_.WaitFor(sdk_.shutdowns, 1));
  // These 50 further ticks would repeat the call if the deadline stayed armed after firing.
  for (int i = 0; i < 50; ++i) Step(5ms);
  EXPECT_EQ(capture_->WithTemplate(kShuttingDown).size(), 1u);
  EXPECT_EQ(Shutdowns(), 1);
}

TEST_F(ShutdownHelperTest, LastPlayerLeavingWaitsForTheLaterOfFiveMinutesAndTenSeconds) {
  const auto allocated = clock_.UtcNow();
  helper_->OnLastAllocated(allocated);
  helper_->OnPlayerConnected();
  Step(2min);
  helper_->OnLastPlayerDisconnected();
  // Two of the five minutes have passed, and the remaining three exceed ten seconds.
  EXPECT_EQ(TimeOf("Last player disconnected, will shut down in {Time}"), "00:03:00");
  Step(3min);
  EXPECT_EQ(sdk_.shutdowns.load(), 0);
  Step(1ms);
  ASSERT_TRUE(sdk_.WaitFor(sdk_.shutdowns, 1));
  EXPECT_EQ(Shutdowns(), 1);
}

TEST_F(ShutdownHelperTest, LeavingLongAfterTheAllocationGivesTenSeconds) {
  helper_->OnLastAllocated(clock_.UtcNow());
  helper_->OnPlayerConnected();
  Step(6min);
  helper_->OnLastPlayerDisconnected();
  // Five minutes after the allocation is already one minute ago, so the ten-second minimum wins.
  EXPECT_EQ(TimeOf("Last player disconnected, will shut down in {Time}"), "00:00:10");
  // A player coming back while armed cancels it.
  Step(5s);
  helper_->OnPlayerConnected();
  EXPECT_TRUE(capture_->Contains("Player reconnected, not shutting down..."));
  Step(1h);
  EXPECT_EQ(Shutdowns(), 0);
}

TEST_F(ShutdownHelperTest, ADepartureWithoutAnyAllocationIsAnErrorAndTenSeconds) {
  helper_->OnPlayerConnected();
  helper_->OnLastPlayerDisconnected();
  const auto errors = capture_->WithTemplate(
      "Somehow we lost track of allocations, yet we got a disconnect. This should not happen.");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, platform::logging::Level::Error);
  Step(10s);
  EXPECT_EQ(sdk_.shutdowns.load(), 0);
  Step(1ms);
  ASSERT_TRUE(sdk_.WaitFor(sdk_.shutdowns, 1));
  EXPECT_EQ(Shutdowns(), 1);
}

TEST_F(ShutdownHelperTest, OlderAllocationsAreIgnoredAndNewerOnesWhilePlayingAreOnlyRecorded) {
  const auto t = clock_.UtcNow();
  helper_->OnLastAllocated(t);
  capture_->Clear();
  // An equal time counts as not newer, just like the earlier one below it.
  helper_->OnLastAllocated(t);
  helper_->OnLastAllocated(t - 1s);
  EXPECT_TRUE(capture_->Events().empty());
  helper_->OnPlayerConnected();
  capture_->Clear();
  helper_->OnLastAllocated(t + 1min);  // recorded silently while playing
  EXPECT_TRUE(capture_->Events().empty());
  Step(3min);
  // Measured from the first allocation only two minutes would remain, so 00:03:00 shows that the
  // silent update was stored.
  helper_->OnLastPlayerDisconnected();
  // Five minutes after the newer allocation: 3 min from now.
  EXPECT_EQ(TimeOf("Last player disconnected, will shut down in {Time}"), "00:03:00");
}

TEST_F(ShutdownHelperTest, AStaleAllocationShutsDownAtTheNextTick) {
  helper_->OnLastAllocated(clock_.UtcNow() - 6min);
  // The deadline is one minute past when armed, so a tick without any time step is enough.
  Tick();
  ASSERT_TRUE(sdk_.WaitFor(sdk_.shutdowns, 1));
  EXPECT_EQ(Shutdowns(), 1);
}

TEST_F(ShutdownHelperTest, AFailingShutdownCallIsLoggedAndNotRetried) {
  sdk_.shutdownThrows = true;
  helper_->OnLastAllocated(clock_.UtcNow() - 6min);
  Tick();
  for (int i = 0; i < 20; ++i) Step(1s);
  // Joining the call first ensures its error has been logged before the events are read below.
  EXPECT_EQ(Shutdowns(), 1);
  const auto errors = capture_->WithTemplate("Exception in OnServerUpdate");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].exception.has_value());
}

TEST(DurationText, FormsOfTimeSpans) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(0s), "00:00:00");
  // A fraction appears only when it is non-zero, and then with seven digits.
  EXPECT_EQ(DurationText(4min + 250ms), "00:04:00.2500000");
  EXPECT_EQ(DurationText(-10s), "-00:00:10");
  // 26 hours become one day and two hours, with the day set before a dot.
  EXPECT_EQ(DurationText(26h + 3s), "1.02:00:03");
}

}  // namespace
}  // namespace relay::agones
