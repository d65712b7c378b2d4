/*
 * Exercises the scheduler through which several threads hand calls to one owner thread. While no
 * owner is bound, calls run inline on the caller's thread. After BindToCurrentThread the owner's
 * calls still run inline, but those of other threads wait in a queue until the owner calls Update.
 * RunSynchronously also blocks its caller until the owner has run the call or the scheduler is
 * unbound. Most operations record into a shared Journal, and tests with a blocked caller poll
 * PendingCount, so that they go on once the call has reached the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "multiplayer/PendingActionScheduler.h"
#include "platform/logging/CaptureSink.h"
#include "support/WaitFor.h"

namespace multiplayer {
namespace {

using namespace std::chrono_literals;

// What the operations record, in the order they ran. The lock only keeps the
// unbound cases (operations on several threads) race-free.
struct Journal {
  std::mutex lock;
  std::vector<std::string> entries;
  // Parallel to entries: threads[i] is the thread that added entries[i].
  std::vector<std::thread::id> threads;

  void Add(std::string entry) {
    std::lock_guard guard(lock);
    entries.push_back(std::move(entry));
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Entries() {
    std::lock_guard guard(lock);
    return entries;
  }
};

using Scheduler = PendingActionUpdater<Journal*>;

void Record(Journal* journal, std::string entry) { journal->Add(std::move(entry)); }
void RecordTwo(Journal* journal, std::string a, int b) { journal->Add(a + std::to_string(b)); }

using test_support::WaitFor;

// Runs `work` on a new thread and waits for it to finish.
template <class W>
void OnOtherThread(W work) {
  std::thread t(std::move(work));
  // Thanks to the join, whatever the work queued is in place when this returns, and locals it
  // captured by reference outlive it.
  t.join();
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Declared before the scheduler, which holds its address, so it is also destroyed after it.
  Journal journal;
  Scheduler scheduler{&journal, platform::logging::Logger("RelayServer")};
};

TEST_F(SchedulerTest, QueuedCallsRunAtNextUpdateInCallOrderAcrossGroups) {
  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    // These calls have three different argument lists and so fall into three groups. Update must
    // still run them in call order, not group by group: A2 comes after B1 although it shares a
    // group with A1.
    scheduler.Schedule(Record, std::string("A1"));
    scheduler.Schedule(RecordTwo, std::string("B"), 1);
    scheduler.Schedule(Record, std::string("A2"));
    scheduler.Schedule([](Journal* j, int n) { j->Add("C" + std::to_string(n)); }, 3);
  });
  EXPECT_TRUE(journal.Entries().empty());
  EXPECT_EQ(scheduler.PendingCount(), 4u);
  EXPECT_TRUE(scheduler.Update());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"A1", "B1", "A2", "C3"}));
  EXPECT_FALSE(scheduler.Update());
}

TEST_F(SchedulerTest, OwnerCallsRunAtOnceAheadOfTheQueue) {
  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    scheduler.Schedule(Record, std::string("queued1"));
    scheduler.Schedule(
        [](Journal* j, Scheduler* s) {
          j->Add("queued2");
          // Made on the owner from inside a queued operation: runs at once.
          s->Schedule(Record, std::string("nested"));
        },
        &scheduler);
    scheduler.Schedule(Record, std::string("queued3"));
  });
  // The owner's calls overtake the queue: this one and the next run before they return, and the
  // three queued calls stay put until Update.
  scheduler.Schedule(Record, std::string("owner"));
  EXPECT_EQ(scheduler.RunSynchronously([](Journal*, int x) { return x * 2; }, 21), 42);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"owner"}));
  scheduler.Update();
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"owner", "queued1", "queued2", "nested", "queued3"}));
}

TEST_F(SchedulerTest, CallQueuedDuringUpdateWaitsForTheNextOne) {
  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    scheduler.Schedule(
        [](Journal* j, Scheduler* s) {
          j->Add("first");
          // The helper joins its thread, so "late" is already queued while the Update that runs
          // this operation is still going on.
          OnOtherThread([s] { s->Schedule(Record, std::string("late")); });
          // Re-entry from inside a running operation runs nothing.
          EXPECT_FALSE(s->Update());
        },
        &scheduler);
  });
  EXPECT_TRUE(scheduler.Update());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first"}));
  // A pass leaves calls that arrive during it for the next one; otherwise operations that keep
  // queueing more work could hold the owner in a single Update.
  EXPECT_EQ(scheduler.PendingCount(), 1u);
  EXPECT_TRUE(scheduler.Update());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "late"}));
}

TEST_F(SchedulerTest, FailingQueuedOperationIsLoggedAndTheRestRuns) {
  platform::logging::ScopedCapture capture;
  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    scheduler.Schedule(Record, std::string("before"));
    scheduler.Schedule([](Journal*, int) { throw std::runtime_error("boom"); }, 0);
    scheduler.Schedule(Record, std::string("after"));
  });
  // A queued Schedule call has no caller left to receive its exception, so Update logs it as an
  // error and goes on to "after" instead of letting it escape.
  EXPECT_TRUE(scheduler.Update());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"before", "after"}));
  const auto logged = capture->WithTemplate("Error executing pending action");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::logging::Level::Error);
  ASSERT_TRUE(logged[0].exception.has_value());
  EXPECT_NE(logged[0].exception->find("boom"), std::string::npos);
  EXPECT_EQ(logged[0].category, "RelayServer");
}

TEST_F(SchedulerTest, InlineFailuresGoToTheCallerUnlogged) {
  platform::logging::ScopedCapture capture;
  // No owner is bound yet, so this runs inline; the second case runs inline because this thread is
  // the owner. Both callers get the exception themselves, which is why nothing is logged.
  EXPECT_THROW(scheduler.Schedule([](Journal*, int) { throw std::runtime_error("x"); }, 0),
               std::runtime_error);
  scheduler.BindToCurrentThread();
  EXPECT_THROW(
      scheduler.RunSynchronously([](Journal*, int) -> int { throw std::logic_error("y"); }, 0),
      std::logic_error);
  EXPECT_TRUE(capture->Events().empty());
}

// A type of its own, so the tests can tell that the exact exception type crosses the threads and
// not just a runtime_error with the same text.
struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(SchedulerTest, RunSynchronouslyFromAnotherThreadWaitsForTheOwner) {
  scheduler.BindToCurrentThread();
  auto value = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronously(
        [](Journal* j, std::string s, int n) {
          j->Add("ran");
          return s + std::to_string(n);
        },
        std::string("v"), 7);
  });
  // Update must not run before the call is queued: it would find nothing, and value.get() would
  // then block for good, as no other thread updates.
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 1; }));
  EXPECT_TRUE(journal.Entries().empty());
  scheduler.Update();
  EXPECT_EQ(value.get(), "v7");
  // The operation ran here on the owner, although another thread asked for it.
  EXPECT_EQ(journal.threads.at(0), std::this_thread::get_id());

  auto failing = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronously([](Journal*, int) -> int { throw CustomError("bad call"); },
                                      0);
  });
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 1; }));
  scheduler.Update();
  // The exception crosses twice: from the owner to the thread blocked in RunSynchronously, then
  // through the future to this one. Type and message must survive both.
  try {
    failing.get();
    FAIL() << "no error";
  } catch (const CustomError& e) {
    EXPECT_STREQ(e.what(), "bad call");
  }

  // The pooled completion source is reused for the next call of the group.
  auto again = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronously([](Journal*, int) -> int { throw CustomError("bad call"); },
                                      0);
  });
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 1; }));
  scheduler.Update();
  EXPECT_THROW(again.get(), CustomError);
}

TEST_F(SchedulerTest, UnboundCallsRunInlineOnTheirOwnThread) {
  std::thread::id ranOn;
  OnOtherThread([&] {
    scheduler.Schedule(Record, std::string("x"));
    ranOn = std::this_thread::get_id();
    // With no owner bound, EnsureThread accepts the calling thread, whichever it is.
    scheduler.EnsureThread();
    EXPECT_EQ(scheduler.RunSynchronously([](Journal*, int v) { return v; }, 5), 5);
  });
  ASSERT_EQ(journal.threads.size(), 1u);
  EXPECT_EQ(journal.threads[0], ranOn);
  // Both calls ran inline, so nothing was left in the queue for Update.
  EXPECT_FALSE(scheduler.Update());
}

TEST_F(SchedulerTest, EnsureThreadRefusesOtherThreads) {
  scheduler.BindToCurrentThread();
  scheduler.EnsureThread();
  OnOtherThread([&] {
    try {
      scheduler.EnsureThread();
      ADD_FAILURE() << "accepted a foreign thread";
    } catch (const std::logic_error& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match at the start only, so this is a prefix test.
      // The thread ids differ from run to run and are left out of the comparison.
      EXPECT_EQ(message.rfind("This call should be made from the thread that created the "
                              "scheduler. Expected: ",
                              0),
                0u);
      EXPECT_NE(message.find(", Actual: "), std::string::npos);
    }
  });
}

TEST_F(SchedulerTest, MakeSafeCopiesOnlyOffTheOwner) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  platform::io::ByteReader onOwner(bytes.data(), bytes.size());
  onOwner.Skip(1);
  // No owner is bound, so a call would run inline while the caller's bytes still exist, and
  // borrowing is enough. The position is kept too: one of five bytes is skipped and four remain.
  auto borrowed = scheduler.MakeSafe(onOwner);
  EXPECT_FALSE(borrowed.OwnsBytes());
  EXPECT_EQ(borrowed.Reader().Remaining(), 4u);

  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    platform::io::ByteReader reader(bytes.data(), bytes.size());
    reader.Skip(2);
    // Off the owner the operation may run after the caller's buffer is gone, so the unread bytes
    // are copied. After Skip(2) the copy holds 3, 4, 5 and starts at position 0, and the source
    // reader is left at its end.
    auto copy = scheduler.MakeSafe(reader);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(copy.OwnsBytes());
    // A move has to take the bytes along and leave the new reader pointing at them. Reading gives
    // 3, then 4 and 5 as the little-endian 0x0504.
    auto moved = std::move(copy);
    EXPECT_EQ(moved.Reader().Position(), 0u);
    EXPECT_EQ(moved.Reader().Size(), 3u);
    EXPECT_EQ(moved.Reader().ReadU8(), 3);
    EXPECT_EQ(moved.Reader().ReadU16(), 0x0504);

    platform::io::ByteWriter writer;
    writer.WriteU32(0xA1B2C3D4);
    auto written = scheduler.MakeSafe(writer);
    // Rewinding and writing zeros over the old content shows that the copy doesn't share the
    // writer's buffer.
    writer.SetLength(0);
    writer.WriteU32(0);
    EXPECT_TRUE(written.OwnsBytes());
    EXPECT_EQ(written.Length(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(written.Data().begin(), written.Data().end()),
              (std::vector<std::uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  });
}

TEST_F(SchedulerTest, HandOverToAnotherThreadKeepsTheQueue) {
  // Two promises fix the order: this thread schedules after the first owner has bound itself and
  // before that thread ends, so the call is queued and not run inline.
  std::promise<void> bound;
  std::promise<void> queued;
  std::thread first([&] {
    scheduler.BindToCurrentThread();
    bound.set_value();
    queued.get_future().wait();
  });
  bound.get_future().wait();
  scheduler.Schedule(Record, std::string("from main"));
  queued.set_value();
  first.join();
  // The first owner ended without Update or Unbind, and its end alone neither runs nor drops the
  // queued call.
  EXPECT_TRUE(journal.Entries().empty());

  // The new owner drains what was queued for the old one; the old thread
  // (here: this one is no longer the owner) keeps queueing.
  OnOtherThread([&] {
    scheduler.BindToCurrentThread();
    EXPECT_TRUE(scheduler.Update());
  });
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"from main"}));
  scheduler.Schedule(Record, std::string("still queued"));
  EXPECT_EQ(scheduler.PendingCount(), 1u);
  // Binding again makes this thread the third owner, and the queued call survives this change as
  // well.
  scheduler.BindToCurrentThread();
  scheduler.Update();
  EXPECT_EQ(journal.Entries().back(), "still queued");
}

TEST_F(SchedulerTest, UnbindFailsWaitersAndDropsQueuedActions) {
  platform::logging::ScopedCapture capture;
  scheduler.BindToCurrentThread();
  OnOtherThread([&] { scheduler.Schedule(Record, std::string("dropped")); });
  auto waiter = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronously([](Journal*, int v) { return v; }, 1);
  });
  // Both calls must be waiting before Unbind. A RunSynchronously that came later would find no
  // owner and simply run inline.
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 2; }));
  // Unbind empties the queue without running it. The blocked caller gets SchedulerStoppedError so
  // that its thread can go on, while the plain Schedule call has nobody waiting and is reported
  // through the log.
  scheduler.Unbind();
  EXPECT_THROW(waiter.get(), SchedulerStoppedError);
  EXPECT_EQ(scheduler.PendingCount(), 0u);
  EXPECT_TRUE(
      capture->Contains("Discarded {Count} pending actions: the scheduler's owner thread stopped"));

  // Unbound again: calls run inline, the dropped work never runs.
  OnOtherThread([&] { scheduler.Schedule(Record, std::string("inline")); });
  EXPECT_FALSE(scheduler.Update());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"inline"}));
}

TEST_F(SchedulerTest, UnbindFromAnotherThreadReleasesAWaiterOfAStalledOwner) {
  // The owner thread is bound but never updates (it has stopped for good).
  scheduler.BindToCurrentThread();
  std::promise<void> released;
  std::thread waiter([&] {
    EXPECT_THROW(scheduler.RunSynchronously([](Journal*, int v) { return v; }, 1),
                 SchedulerStoppedError);
    released.set_value();
  });
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 1; }));
  // Unbind is allowed from a thread that isn't the owner. No Update takes place here, so it alone
  // has to wake the waiter.
  OnOtherThread([&] { scheduler.Unbind(); });
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
  waiter.join();
}

TEST_F(SchedulerTest, RunSynchronouslyWithinGivesUpAndTheCallNeverRuns) {
  scheduler.BindToCurrentThread();
  OnOtherThread([&] {
    // The limit pairs a longest wait with a stop token. The empty token can't be stopped, so the
    // 20 ms are what ends this wait.
    EXPECT_THROW(scheduler.RunSynchronouslyWithin(
                     WaitLimit{20ms, {}},
                     [](Journal* j, int) {
                       j->Add("late");
                       return 0;
                     },
                     0),
                 SchedulerWaitAbandonedError);
  });
  // The abandoned call still held its place in the queue, so Update returns true, yet the
  // operation is skipped and the journal stays empty.
  EXPECT_TRUE(scheduler.Update());
  EXPECT_TRUE(journal.Entries().empty());

  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronouslyWithin(
        WaitLimit{std::chrono::steady_clock::duration::max(), stop.get_token()},
        [](Journal*, int v) { return v; }, 3);
  });
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() == 1; }));
  // The time limit is the largest duration there is, which leaves the stop request to end this
  // wait.
  stop.request_stop();
  EXPECT_THROW(waiter.get(), SchedulerWaitAbandonedError);

  // A limited call that the owner serves in time returns its result.
  auto served = std::async(std::launch::async, [&] {
    return scheduler.RunSynchronouslyWithin(
        WaitLimit{10s, {}}, [](Journal*, int v) { return v + 1; }, 3);
  });
  // The call abandoned above may still be counted, so this can hold before the new call is queued.
  // That is why the test asks for at least one and then keeps updating until the result is ready,
  // rather than updating once.
  ASSERT_TRUE(WaitFor([&] { return scheduler.PendingCount() >= 1; }));
  while (served.wait_for(0s) != std::future_status::ready) scheduler.Update();
  EXPECT_EQ(served.get(), 4);
}

TEST(SchedulerStressTest, ManyProducersOneOwner) {
  constexpr int kProducers = 4;
  constexpr int kCallsEach = 300;
  // Plain values without a lock: the operations that change them run on the owner thread, and the
  // test reads them after joining it. lastSeen starts at -1 so that call number 0 counts as in
  // order.
  struct Counts {
    std::vector<int> lastSeen = std::vector<int>(kProducers, -1);
    int outOfOrder = 0;
    int total = 0;
  } counts;
  PendingActionUpdater<Counts*> scheduler(&counts, platform::logging::Logger("RelayServer"));
  std::atomic<bool> stop{false};
  std::promise<void> ownerBound;
  std::thread owner([&] {
    scheduler.BindToCurrentThread();
    ownerBound.set_value();
    while (!stop.load()) scheduler.Update();
    scheduler.Update();
  });
  // Producers must wait for the binding: while unbound, their calls would run inline on their own
  // threads and race on Counts.
  ownerBound.get_future().wait();
  std::vector<std::thread> producers;
  std::atomic<int> syncResults{0};
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value, as the loop changes it while the threads run.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kCallsEach; ++i) {
        const auto see = [](Counts* c, int producer, int n) {
          // Order is checked per producer, since calls of different producers may interleave
          // freely. Mixing Schedule and RunSynchronously from one thread must not break it.
          if (n <= c->lastSeen[producer]) ++c->outOfOrder;
          c->lastSeen[producer] = n;
          ++c->total;
        };
        if (i % 10 == 0) {
          syncResults += scheduler.RunSynchronously(
              [see](Counts* c, int producer, int n) {
                see(c, producer, n);
                return 1;
              },
              p, i);
        } else {
          scheduler.Schedule(see, p, i);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Every producer's last call has been queued; one more pass drains it.
  scheduler.RunSynchronously([](Counts*, int) { return 0; }, 0);
  stop = true;
  owner.join();
  EXPECT_EQ(counts.total, kProducers * kCallsEach);
  EXPECT_EQ(counts.outOfOrder, 0);
  // Calls 0, 10, ..., 290 go through RunSynchronously: 30 per producer, each returning 1, so 120
  // in all out of 1200 calls.
  EXPECT_EQ(syncResults.load(), kProducers * kCallsEach / 10);
}

}  // namespace
}  // namespace multiplayer
