/*
 * These tests drive a single-threaded execution context and the periodic timer that runs on it.
 * Work is posted from the test thread, from several threads or from inside the context, and
 * promises carry the results back, so the test waits on events and not on guessed delays. Plain
 * variables such as counters and vectors are changed only by code running on the context's thread,
 * and the test reads them once a promise has been fulfilled or the context stopped. Stopping comes
 * last because work posted after it is expected not to run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/host/PeriodicTimer.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/Yield.h"
#include "platform/logging/CaptureSink.h"

using namespace platform::host;
using namespace std::chrono_literals;

namespace {
constexpr auto kWait = 30s;  // generous deadline for events; never reached when things work
}

TEST(SingleThreadContext, RunsPostedWorkInOrderOnItsOwnThread) {
  SingleThreadContext context("relay");
  context.Start();
  EXPECT_FALSE(context.IsOwnerThread());
  std::vector<int> order;  // touched only on the context's thread
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    // The index is captured by value because the loop has usually moved on when the handler runs;
    // the rest is captured by reference and must outlive the queue.
    context.Post([&, i] {
      EXPECT_TRUE(context.IsOwnerThread());
      order.push_back(i);
      if (i == 99) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  context.Stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SingleThreadContext, AcceptsWorkFromManyThreads) {
  SingleThreadContext context("relay");
  context.Start();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  int counter = 0;  // owned by the context's thread
  std::promise<void> done;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // A plain int is enough although four threads post, because the increments all run on the
        // context's one thread. The total is 4 * 500 = 2000, and the equality test fulfils the
        // promise exactly once; a second set_value would throw.
        context.Post([&] {
          if (++counter == kThreads * kEach) done.set_value();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  context.Stop();
  EXPECT_EQ(counter, kThreads * kEach);
}

TEST(SingleThreadContext, SurvivesAThrowingHandlerAndStopsFromInside) {
  platform::logging::ScopedCapture capture;
  SingleThreadContext context("relay");
  context.Start();
  std::promise<void> after;
  context.Post([] { throw std::runtime_error("boom"); });
  // This handler runs only if the loop outlived the exception thrown by the one before it, so its
  // promise proves the thread is still serving work.
  context.Post([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(capture->Contains("Unhandled error on thread {Thread}"));

  std::promise<void> stopped;
  context.Post([&] {
    context.Stop();  // only asks; the destructor joins
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
  // A second Stop, now from outside the context, must be accepted after the one made by the
  // handler.
  context.Stop();
  EXPECT_FALSE(context.IsRunning());
  context.Post([] { FAIL() << "work after Stop must not run"; });
}

TEST(PeriodicTimer, NextDeadlineSkipsMissedTicks) {
  using TP = std::chrono::steady_clock::time_point;
  // The clock's epoch serves as a fixed start, so the cases are pure arithmetic and nothing
  // sleeps.
  const TP t0{};
  const auto p = std::chrono::milliseconds(5);
  struct Case {
    std::chrono::milliseconds finishedAfter;
    std::chrono::milliseconds expected;
  };
  // The next tick stays at start plus period while that is still ahead: finished at 4 ms gives 5
  // ms. Otherwise it is the finish plus one period, not the next multiple: 23 ms gives 28 ms, not
  // 25 ms. Finishing exactly on the deadline counts as missed, so 5 ms gives 10 ms.
  for (const Case& c :
       std::vector<Case>{{1ms, 5ms}, {4ms, 5ms}, {5ms, 10ms}, {23ms, 28ms}, {0ms, 5ms}}) {
    EXPECT_EQ(NextTickDeadline(t0, t0 + c.finishedAfter, p), t0 + c.expected)
        << c.finishedAfter.count();
  }
}

TEST(PeriodicTimer, TicksUntilCancelledAndDoesNotBurstAfterASlowTick) {
  SingleThreadContext context("relay");
  context.Start();
  constexpr auto kPeriod = 2ms;
  int ticks = 0;  // owned by the context's thread
  std::chrono::steady_clock::time_point slowTickEnd;
  std::chrono::nanoseconds gapAfterSlowTick{};
  std::promise<void> done;
  std::unique_ptr<PeriodicTimer> timer;
  // The pointer is declared before the timer is built because the handler captures it by reference
  // to cancel the timer from inside its own tick. Being declared after the context, the timer is
  // also destroyed before it.
  timer = std::make_unique<PeriodicTimer>(context, kPeriod, [&] {
    ++ticks;
    if (ticks == 2) {
      // A tick that takes ten periods: the missed ticks must be skipped.
      std::this_thread::sleep_for(10 * kPeriod);
      slowTickEnd = std::chrono::steady_clock::now();
    } else if (ticks == 3) {
      gapAfterSlowTick = std::chrono::steady_clock::now() - slowTickEnd;
    } else if (ticks == 5) {
      // Cancelling within the fifth tick must prevent a sixth, which the final count of 5 confirms
      // after the context has stopped.
      timer->Cancel();
      done.set_value();
    }
  });
  timer->Start();
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  // Lower bound only: a timer never fires before its deadline.
  EXPECT_GE(gapAfterSlowTick, kPeriod);
  context.Stop();
  EXPECT_EQ(ticks, 5);
}

TEST(PeriodicTimer, CancelFromAnotherThread) {
  SingleThreadContext context("relay");
  context.Start();
  std::atomic<int> ticks{0};
  std::promise<void> ticked;
  std::atomic<bool> signalled{false};
  PeriodicTimer timer(context, 1ms, [&] {
    // Ticks go on until the cancel takes effect, so the fourth and later ones also satisfy the
    // count; the exchange lets just one of them fulfil the promise.
    if (++ticks >= 3 && !signalled.exchange(true)) ticked.set_value();
  });
  timer.Start();
  ASSERT_EQ(ticked.get_future().wait_for(kWait), std::future_status::ready);
  timer.Cancel();
  // Once a marker posted after the cancel has run, no tick may follow.
  std::promise<int> marker;
  context.Post([&] { marker.set_value(ticks.load()); });
  auto f = marker.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  const int atMarker = f.get();
  std::promise<int> later;
  // Handlers run in posting order on one thread, so a tick slipping in between the two posts would
  // make this count larger than the marker's.
  context.Post([&] { later.set_value(ticks.load()); });
  EXPECT_EQ(later.get_future().get(), atMarker);
  context.Stop();
}

TEST(SingleThreadContext, YieldLetsQueuedWorkRunFirst) {
  SingleThreadContext context("relay");
  std::vector<std::string> order;  // touched only on the context's thread
  std::promise<void> done;
  // Spawned before Start, the coroutine waits in the queue until the thread runs. The lambda is
  // passed uncalled so that co_spawn keeps its captures alive across the suspension.
  boost::asio::co_spawn(
      context.IoContext(),
      [&]() -> boost::asio::awaitable<void> {
        order.push_back("coroutine start");
        context.Post([&] { order.push_back("posted"); });
        // The yield puts the coroutine's remainder behind the handler posted just above; without
        // it "coroutine end" would come before "posted".
        co_await YieldOnce();
        order.push_back("coroutine end");
        done.set_value();
      },
      boost::asio::detached);
  context.Start();
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  context.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"coroutine start", "posted", "coroutine end"}));
}
