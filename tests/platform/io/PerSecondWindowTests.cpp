// The one-second window behind the caps a remote party presses on (log lines, pongs, the
// inbound budget, the relay's log budget). A window that rolled a millisecond early would
// let twice the cap through at its edge; one that never rolled would silence a cap for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/io/PerSecondWindow.h"

namespace platform::io {
namespace {

TEST(PerSecondWindow, TakesUpToTheLimitAndRollsOnlyOnceASecondHasPassed) {
  struct Step {
    std::int64_t nowMs;
    bool taken;
  };
  // Limit 2, the first window beginning at 0.
  const Step steps[] = {
      {0, true},     {10, true},   {999, false},   // full until a whole second has passed
      {1000, true},  {1500, true}, {1999, false},  // the window began at 1000, not at 999
      {2000, true},  {5000, true}, {5001, true},   // an idle stretch begins a new window
      {5999, false}, {6000, true},
  };
  PerSecondWindow<std::int64_t> window;
  for (const Step& step : steps) {
    EXPECT_EQ(window.TryTake(step.nowMs, 2), step.taken) << "at " << step.nowMs << " ms";
  }
}

TEST(PerSecondWindow, CountsWhatItIsGivenAndTellsWhenItHasExpired) {
  PerSecondWindow<std::int64_t> window;
  window.Restart(100);
  window.Add(3);
  window.Add(4);
  EXPECT_EQ(window.Count(), 7);
  EXPECT_FALSE(window.Expired(1099));
  EXPECT_FALSE(window.Roll(1099));
  EXPECT_EQ(window.Count(), 7);
  EXPECT_TRUE(window.Expired(1100));
  EXPECT_TRUE(window.Roll(1100));
  EXPECT_EQ(window.Count(), 0);
  EXPECT_FALSE(window.TryTake(1200, 0)) << "a limit of 0 lets nothing through";
}

TEST(PerSecondWindow, MeasuresTimePointsToTheNanosecond) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{std::chrono::milliseconds(500)};
  PerSecondWindow<Clock::time_point> window;
  window.Restart(start);
  EXPECT_TRUE(window.TryTake(start, 1));
  EXPECT_FALSE(window.TryTake(start + std::chrono::nanoseconds(999'999'999), 1));
  EXPECT_TRUE(window.TryTake(start + std::chrono::seconds(1), 1));
}

}  // namespace
}  // namespace platform::io
