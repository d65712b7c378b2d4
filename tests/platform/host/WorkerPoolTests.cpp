/*
 * These tests check a worker pool with a bounded queue: what it accepts, what it refuses, and what
 * becomes of queued work when it stops. A typical test parks a worker on a future, waits until
 * that work has really begun, and then fills the queue, which makes the outcome of each later post
 * predictable. Counters are compared after Drain or Stop, when accepted work has either run or
 * been dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/host/WorkerPool.h"
#include "platform/logging/CaptureSink.h"

using namespace platform::host;
using namespace std::chrono_literals;

TEST(WorkerPool, RefusesWhenTheQueueIsFullWithoutBlocking) {
  WorkerPool pool(1, 2, "test");
  std::promise<void> running;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  ASSERT_TRUE(pool.TryPost([&, releaseFuture] {
    running.set_value();
    releaseFuture.wait();
  }));
  // Until the worker has taken the first item, that item would occupy one of the two queue places
  // and the posts below could be refused too early.
  ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));  // the one worker is busy, the queue holds 2
  release.set_value();
  pool.Drain();
  EXPECT_EQ(ran.load(), 2);
  // Draining empties the queue but leaves the pool open, so a new post is accepted; only after
  // Stop is it refused.
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 3);  // queued work finishes at Stop
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
}

// The HTTP server stops its handler pool this way: a handler already running
// finishes, queued ones are destroyed unrun (their captures end their
// connections), and nothing new is taken.
TEST(WorkerPool, StoppingWithDropRunsNothingQueuedButLetsTheRunningWorkFinish) {
  WorkerPool pool(1, 4, "test");
  std::promise<void> running;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.TryPost([&, releaseFuture] {
    running.set_value();
    releaseFuture.wait();
    finished = true;
  }));
  ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  std::atomic<int> ran{0};
  std::promise<void> dropped;
  const auto droppedFuture = dropped.get_future();
  {
    // Tells when the queued work's captures are destroyed.
    auto witness = std::shared_ptr<std::promise<void>>(
        &dropped, [](std::promise<void>* p) { p->set_value(); });
    // The witness owns nothing: its deleter just fulfils the promise. The test's own reference
    // ends with this scope, so the lambda's copy is the last, and the promise tells when the
    // queued item is destroyed.
    ASSERT_TRUE(pool.TryPost([&ran, witness] { ++ran; }));
    ASSERT_TRUE(pool.TryPost([&ran] { ++ran; }));
  }
  // Stop waits for the running item, which is itself waiting for the release below, so calling it
  // on this thread would deadlock.
  std::thread stopper([&] { pool.Stop(WorkerPool::QueuedWork::Drop); });
  // The release has not been given yet, so queued work must be destroyed without waiting for the
  // running item to finish.
  ASSERT_EQ(droppedFuture.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkerPool, ThrowingWorkIsLoggedAndThePoolGoesOn) {
  platform::logging::ScopedCapture capture;
  WorkerPool pool(2, 8, "telemetry");
  ASSERT_TRUE(pool.TryPost([] { throw std::runtime_error("post failed"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TryPost([&] { ran = true; }));
  // Drain waits for both items, so the flag and the log are settled whichever worker ran them.
  pool.Drain();
  EXPECT_TRUE(ran.load());
  const auto errors = capture->WithTemplate("Background work on {Pool} failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Render(false), "Background work on telemetry failed");
}

TEST(WorkerPool, ManyPostersCountEveryAcceptedItemOnce) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, 64, "load");
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // A refused post is not retried, so the accepted count may be below 4 * 2000 = 8000;
          // what must hold is that it equals the number run. Relaxed order is enough, since the
          // totals are read after the posters are joined and the pool has stopped.
          if (pool.TryPost([&] { ran.fetch_add(1, std::memory_order_relaxed); })) ++accepted;
        }
      });
    }
    for (auto& p : posters) p.join();
    pool.Stop();
  }
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_GT(accepted.load(), 0);
  // A pool without threads could never run its work, so the constructor rejects zero.
  EXPECT_THROW(WorkerPool(0, 1, "x"), std::invalid_argument);
}
