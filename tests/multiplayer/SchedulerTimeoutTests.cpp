#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "multiplayer/PendingActionScheduler.h"
#include "support/WaitFor.h"

namespace multiplayer {
namespace {

using namespace std::chrono_literals;

struct Context {};
using Scheduler = PendingActionUpdater<Context*>;

using test_support::WaitFor;

// An owner thread that updates its scheduler until told to stop.
class OwnerThread {
 public:
  explicit OwnerThread(Scheduler& scheduler) : scheduler_(scheduler) {
    std::promise<void> bound;
    thread_ = std::thread([&] {
      scheduler_.BindToCurrentThread();
      bound.set_value();
      while (!stop_.load()) scheduler_.Update();
      scheduler_.Unbind();
    });
    bound.get_future().wait();
  }
  ~OwnerThread() {
    stop_.store(true);
    thread_.join();
  }

 private:
  Scheduler& scheduler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A caller's limit passes (by timeout or by its stop) while the owner is already running its
// call. The old wait reported the call "abandoned" and returned while the call was still
// running on the owner, so a caller that had captured its own locals by reference (the admin
// kick did) left the call reading freed memory. A started call must be waited for: the caller
// gets its result, and never returns before the call has finished.
TEST(SchedulerTimeout, ACallAlreadyRunningIsWaitedForAndItsResultReturned) {
  struct Case {
    const char* name;
    bool byStop;
  };
  for (const Case& c : {Case{"timeout", false}, Case{"stop", true}}) {
    // A timeout may pass before a loaded owner even reaches the call; that attempt shows the
    // queued rule instead, so it is made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Context context;
      Scheduler scheduler(&context, platform::logging::Logger("RelayServer"));
      OwnerThread owner(scheduler);

      std::atomic<bool> started{false};
      std::atomic<bool> callerReturned{false};
      std::atomic<bool> returnedWhileRunning{false};
      std::stop_source stop;
      const WaitLimit limit{c.byStop ? std::chrono::steady_clock::duration::max()
                                     : std::chrono::steady_clock::duration(20ms),
                            stop.get_token()};

      auto caller = std::async(std::launch::async, [&]() -> std::string {
        std::string outcome;
        try {
          const int value = scheduler.RunSynchronouslyWithin(
              limit,
              [&](Context*, int v) {
                started.store(true);
                // Stays running until the caller's limit has certainly passed; the caller must not
                // come back meanwhile. The deadline only bounds the test when it does not.
                if (c.byStop) {
                  EXPECT_TRUE(WaitFor([&] { return stop.stop_requested(); }));
                } else {
                  const auto until = std::chrono::steady_clock::now() + 25ms;
                  WaitFor([&] { return std::chrono::steady_clock::now() >= until; });
                }
                WaitFor([&] { return callerReturned.load(); }, 200ms);
                if (callerReturned.load()) returnedWhileRunning.store(true);
                return v * 2;
              },
              21);
          outcome = "result " + std::to_string(value);
        } catch (const SchedulerWaitAbandonedError&) {
          outcome = "abandoned";
        }
        callerReturned.store(true);
        return outcome;
      });
      if (c.byStop) {
        ASSERT_TRUE(WaitFor([&] { return started.load(); })) << c.name;
        stop.request_stop();
      }
      const std::string outcome = caller.get();
      if (!started.load() && outcome == "abandoned") continue;
      EXPECT_EQ(outcome, "result 42") << c.name;
      EXPECT_FALSE(returnedWhileRunning.load()) << c.name;
      break;
    }
  }
}

// The other half of the rule: a call still queued when the limit passes is dropped and never
// runs, so the caller may let go of what it passed.
TEST(SchedulerTimeout, ACallStillQueuedIsAbandonedAndNeverRuns) {
  Context context;
  Scheduler scheduler(&context, platform::logging::Logger("RelayServer"));
  scheduler.BindToCurrentThread();
  std::atomic<int> runs{0};
  std::thread caller([&] {
    EXPECT_THROW(scheduler.RunSynchronouslyWithin(
                     WaitLimit{1ms, {}},
                     [&](Context*, int) {
                       runs.fetch_add(1);
                       return 0;
                     },
                     0),
                 SchedulerWaitAbandonedError);
  });
  caller.join();
  EXPECT_TRUE(scheduler.Update());
  EXPECT_EQ(runs.load(), 0);
  scheduler.Unbind();
}

}  // namespace
}  // namespace multiplayer
