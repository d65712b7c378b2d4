/*
 * Tests a bounded queue that passes log entries to a blocking reader. A read can end with an
 * entry, a timeout, a cancellation or completion, and the tests fix which of these wins when
 * several apply. Other threads write, cancel or complete while a read may be waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/logging/LogChannel.h"

using namespace relay;
using namespace std::chrono_literals;

namespace {
LogEntry Entry(std::string message) {
  LogEntry e;
  e.Level = "INF";
  e.Message = std::move(message);
  return e;
}
// Far longer than a read should need, yet finite, so a lost wake-up ends as a Timeout mismatch and
// not as a hang.
auto Soon() { return std::chrono::steady_clock::now() + 30s; }
}  // namespace

TEST(LogChannel, ReadWaitsForAWriterOnAnotherThread) {
  LogChannel channel;
  // The write may land before or after Read starts waiting; the result must be the same.
  std::thread writer([&] { channel.TryWrite(Entry("late")); });
  const auto r = channel.Read(Soon());
  writer.join();
  ASSERT_EQ(r.status, LogChannel::ReadStatus::Entry);
  EXPECT_EQ(r.entry->Message, "late");
}

TEST(LogChannel, ReadEndsAtTheDeadlineOrTheStopToken) {
  LogChannel channel;
  EXPECT_EQ(channel.Read(std::chrono::steady_clock::now() + 1ms).status,
            LogChannel::ReadStatus::Timeout);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(channel.Read(Soon(), stopped.get_token()).status, LogChannel::ReadStatus::Cancelled);

  std::stop_source later;
  std::thread canceller([&] { later.request_stop(); });
  EXPECT_EQ(channel.Read(Soon(), later.get_token()).status, LogChannel::ReadStatus::Cancelled);
  canceller.join();

  // Queued entries come before a cancellation.
  channel.TryWrite(Entry("queued"));
  EXPECT_EQ(channel.Read(Soon(), stopped.get_token()).status, LogChannel::ReadStatus::Entry);
}

TEST(LogChannel, CompletionDrainsThenEndsAndRefusesWrites) {
  LogChannel channel(2);
  EXPECT_TRUE(channel.TryWrite(Entry("a")));
  EXPECT_TRUE(channel.TryWrite(Entry("b")));
  // True means the entry was accepted, not that nothing was lost.
  EXPECT_TRUE(channel.TryWrite(Entry("c")));  // drops "a"
  channel.Complete();
  EXPECT_FALSE(channel.TryWrite(Entry("d")));
  EXPECT_EQ(channel.Read(Soon()).entry->Message, "b");
  EXPECT_EQ(channel.Read(Soon()).entry->Message, "c");
  EXPECT_EQ(channel.Read(Soon()).status, LogChannel::ReadStatus::Completed);

  LogChannel waiting;
  std::thread completer([&] { waiting.Complete(); });
  EXPECT_EQ(waiting.Read(Soon()).status, LogChannel::ReadStatus::Completed);
  completer.join();
}

TEST(LogChannel, NotifiesAnEventLoopOnEachWriteAndAtCompletion) {
  LogChannel channel;
  std::atomic<int> wakeups{0};
  channel.SetOnAvailable([&] { ++wakeups; });
  channel.TryWrite(Entry("a"));
  channel.TryWrite(Entry("b"));
  channel.Complete();
  channel.Complete();
  // Two writes and the first completion give three; completing again does not notify.
  EXPECT_EQ(wakeups.load(), 3);
}
