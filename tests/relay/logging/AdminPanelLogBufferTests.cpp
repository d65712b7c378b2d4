/*
 * Exercises an in-memory log store that turns log events into entries, keeps the newest ones for
 * history and hands each new entry to the subscribed channels. Emit feeds both sides, but they
 * live apart: clearing the history leaves the queues alone, and a slow subscriber loses old
 * entries from its own queue only. The tests cover entry building and text truncation on their
 * own, then subscriptions, then all operations running at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/io/ByteReader.h"
#include "relay/logging/AdminPanelLogBuffer.h"

using namespace relay;
using platform::logging::Level;
using platform::logging::LogEvent;

namespace {

// The event has no properties, so a template without placeholders comes out unchanged as the
// entry's message. The tests rely on this when they compare messages.
LogEvent Event(std::string messageTemplate, Level level = Level::Information) {
  LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = level;
  e.messageTemplate = std::move(messageTemplate);
  return e;
}

std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

// Counts UTF-16 code units the way the admin panel does.
std::size_t Utf16Units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing. A lead byte 11110xxx starts a four-byte
    // character, which needs a surrogate pair and so counts two; other bytes count one. The three
    // bytes E2 82 AC therefore give 1, and F0 9F 98 80 gives 2.
    if ((c & 0xC0) != 0x80) units += (c & 0xF8) == 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

TEST(AdminPanelLogBuffer, HistoryKeepsTheNewestThousandOldestFirst) {
  AdminPanelLogBuffer buffer;
  EXPECT_TRUE(buffer.GetHistory().empty());
  for (int i = 1; i <= 5; ++i) buffer.Emit(Event("m" + std::to_string(i)));
  EXPECT_EQ(Messages(buffer.GetHistory()),
            (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  // 1003 entries in a store of 1000 push out m1, m2 and m3.
  for (int i = 6; i <= 1003; ++i) buffer.Emit(Event("m" + std::to_string(i)));
  const auto history = buffer.GetHistory();
  ASSERT_EQ(history.size(), kLogBufferCapacity);
  EXPECT_EQ(history.front().Message, "m4");
  EXPECT_EQ(history.back().Message, "m1003");
  // Written counts entries emitted, including those already pushed out, so it can exceed the
  // history size.
  EXPECT_EQ(buffer.Written(), 1003);
}

TEST(AdminPanelLogBuffer, ClearForgetsStoredEntriesButNotSubscribers) {
  AdminPanelLogBuffer buffer;
  auto [reader, id] = buffer.Subscribe();
  // Writing more than the capacity makes sure Clear also works once old entries have been
  // displaced.
  for (int i = 0; i < 1500; ++i) buffer.Emit(Event("old"));
  buffer.Clear();
  EXPECT_TRUE(buffer.GetHistory().empty());
  EXPECT_EQ(buffer.Written(), 0);
  buffer.Emit(Event("new"));
  EXPECT_EQ(Messages(buffer.GetHistory()), (std::vector<std::string>{"new"}));
  EXPECT_EQ(buffer.SubscriberCount(), 1u);
  // 1501 entries were sent to this channel, which stays at its limit by dropping the oldest.
  EXPECT_EQ(reader->Size(), kSubscriberChannelCapacity);  // queued entries untouched
}

TEST(AdminPanelLogBuffer, BuildsEntriesFromEvents) {
  LogEvent e = Event("Player {Name} joined with {Count} items", Level::Warning);
  e.properties.push_back({"Name", std::string("bob")});
  e.properties.push_back({"Count", std::int64_t{3}});
  e.properties.push_back({"SourceContext", std::string("RelayServer")});
  e.exception = "std::runtime_error: boom";
  const LogEntry entry = AdminPanelLogBuffer::ToEntry(e);
  EXPECT_EQ(entry.Level, "WRN");
  // String values are rendered in quotes and numbers bare.
  EXPECT_EQ(entry.Message, "Player \"bob\" joined with 3 items");
  EXPECT_EQ(entry.Exception, "std::runtime_error: boom");
  // The category arrives as an ordinary property and is copied into a field of its own.
  EXPECT_EQ(entry.SourceContext, "RelayServer");
  EXPECT_EQ(entry.Timestamp, e.timestamp);

  const LogEntry plain = AdminPanelLogBuffer::ToEntry(Event("no category"));
  // Missing values stay nullopt and do not become empty strings.
  EXPECT_EQ(plain.SourceContext, std::nullopt);
  EXPECT_EQ(plain.Exception, std::nullopt);

  // Verbose has no short form of its own and shares DBG with Debug.
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::Verbose, "DBG"}, {Level::Debug, "DBG"}, {Level::Information, "INF"},
      {Level::Warning, "WRN"}, {Level::Error, "ERR"}, {Level::Fatal, "FTL"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(AdminPanelLogBuffer::ShortLevel(level), text);
}

TEST(AdminPanelLogBuffer, TruncatesAtTheLimitInUtf16UnitsWithoutSplittingCharacters) {
  const std::string marker(kTruncationMarker);
  // The marker is added on top of the limit, so a cut text may be up to 13 units longer than
  // kMaxLogTextLength. The range checks on cut3 subtract these 13 units.
  EXPECT_EQ(Utf16Units(marker), 13u);

  const std::string exact(kMaxLogTextLength, 'a');
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(exact), exact);
  const std::string over(kMaxLogTextLength + 1, 'a');
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(over), std::string(kMaxLogTextLength, 'a') + marker);

  // 8192 two-byte characters fit exactly, although they take 16384 bytes.
  std::string twoByte;
  for (std::size_t i = 0; i < kMaxLogTextLength; ++i) twoByte += "\xC3\xA9";
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(twoByte), twoByte);
  const std::string cut = AdminPanelLogBuffer::Truncate(twoByte + "x");
  EXPECT_EQ(cut, twoByte + marker);

  // A character outside the BMP counts two units; one that would straddle the
  // limit is left out whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 8191 letters plus the two units of the emoji make 8193, one over the limit, so the cut falls
  // back to 8191 and the free unit stays unused.
  const std::string straddle = std::string(kMaxLogTextLength - 1, 'a') + emoji + "tail";
  const std::string cut2 = AdminPanelLogBuffer::Truncate(straddle);
  EXPECT_EQ(cut2, std::string(kMaxLogTextLength - 1, 'a') + marker);
  EXPECT_TRUE(platform::io::IsValidUtf8(cut2));

  const std::string three = "\xE2\x82\xAC";  // euro sign, 3 bytes, 1 unit
  // Each round adds 1 + 2 + 1 = 4 units from characters of three, four and one bytes, so byte
  // length and unit length drift far apart.
  std::string mixed;
  while (Utf16Units(mixed) < kMaxLogTextLength + 50) mixed += three + emoji + "z";
  const std::string cut3 = AdminPanelLogBuffer::Truncate(mixed);
  EXPECT_TRUE(platform::io::IsValidUtf8(cut3));
  EXPECT_LE(Utf16Units(cut3) - 13, kMaxLogTextLength);
  // One unit below the limit is allowed because a two-unit character may not fit in the last
  // place.
  EXPECT_GE(Utf16Units(cut3) - 13, kMaxLogTextLength - 1);

  // Invalid bytes count one unit each and never crash the cut.
  const std::string junk(kMaxLogTextLength + 10, '\xFF');
  EXPECT_EQ(AdminPanelLogBuffer::Truncate(junk), std::string(kMaxLogTextLength, '\xFF') + marker);
}

TEST(AdminPanelLogBuffer, SubscribersGetNewEntriesAndEndWhenUnsubscribed) {
  AdminPanelLogBuffer buffer;
  buffer.Emit(Event("before"));
  // A subscription starts with the next entry; "before" is in the history only.
  auto [reader, id] = buffer.Subscribe();
  buffer.Emit(Event("after 1"));
  buffer.Emit(Event("after 2"));
  // Unsubscribing completes the channel but leaves its queue readable, so both entries still
  // arrive before Completed.
  buffer.Unsubscribe(id);
  buffer.Emit(Event("after unsubscribe"));
  // Bounds the reads, so a missing entry shows up as a failed check and not as a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto r1 = reader->Read(deadline);
  ASSERT_EQ(r1.status, LogChannel::ReadStatus::Entry);
  EXPECT_EQ(r1.entry->Message, "after 1");
  EXPECT_EQ(reader->Read(deadline).entry->Message, "after 2");
  EXPECT_EQ(reader->Read(deadline).status, LogChannel::ReadStatus::Completed);
  EXPECT_EQ(buffer.SubscriberCount(), 0u);
  buffer.Unsubscribe(id);  // already removed: nothing happens
  buffer.Unsubscribe(platform::io::Guid::NewGuid());
}

TEST(AdminPanelLogBuffer, ASlowSubscriberKeepsOnlyTheNewestEntries) {
  AdminPanelLogBuffer buffer;
  auto [reader, id] = buffer.Subscribe();
  for (std::size_t i = 0; i < kSubscriberChannelCapacity + 100; ++i) {
    buffer.Emit(Event("e" + std::to_string(i)));
  }
  EXPECT_EQ(reader->Size(), kSubscriberChannelCapacity);
  // The 100 surplus writes drop e0 to e99, which leaves e100 as the oldest.
  EXPECT_EQ(reader->TryRead()->Message, "e100");
}

// Each subscriber used to get its own copy of every entry and to format it
// on its own; with a hundred live-log subscribers every log line cost a
// hundred copies and a hundred serialisations. Now they share the stored
// entry, and its text is made once.
TEST(AdminPanelLogBuffer, SubscribersAndTheHistoryShareOneEntryAndOneText) {
  AdminPanelLogBuffer buffer;
  auto [first, firstId] = buffer.Subscribe();
  auto [second, secondId] = buffer.Subscribe();
  buffer.Emit(Event("shared"));
  const auto fromFirst = first->TryReadShared();
  const auto fromSecond = second->TryReadShared();
  // Checked first because two null pointers would also compare equal below.
  ASSERT_TRUE(fromFirst);
  // Compares pointers, not contents: both readers must hold the very same entry.
  EXPECT_EQ(fromFirst, fromSecond);
  EXPECT_EQ(buffer.GetHistoryShared().back(), fromFirst);
  int formatted = 0;
  const auto format = [&](const LogEntry& entry) {
    ++formatted;
    return "data: " + entry.Message;
  };
  EXPECT_EQ(fromFirst->Text(format), "data: shared");
  // The text was stored with the entry by the first call, so this one returns it without running
  // the formatter, and the counter stays at 1.
  EXPECT_EQ(fromSecond->Text(format), "data: shared");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(first->TryReadShared(), nullptr);
}

TEST(AdminPanelLogBuffer, ACompletedChannelIsDroppedAtTheNextEntry) {
  AdminPanelLogBuffer buffer;
  auto [reader, id] = buffer.Subscribe();
  auto [other, otherId] = buffer.Subscribe();
  // Completing from the reader's side does not tell the buffer. The subscriber is removed only
  // when the next Emit finds the channel closed.
  reader->Complete();
  buffer.Emit(Event("x"));
  EXPECT_EQ(buffer.SubscriberCount(), 1u);
  EXPECT_EQ(other->TryRead()->Message, "x");
}

// Writers, history readers, subscribers and clears at once: every entry read
// must be one whole write (its message and exception from the same event).
TEST(AdminPanelLogBuffer, ConcurrentUseNeverShowsATornEntry) {
  AdminPanelLogBuffer buffer;
  constexpr int kWriters = 4;
  constexpr int kEach = 3000;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  // Each writer derives the exception from the message, so an entry mixed from two writes fails
  // this comparison. Failures are counted atomically and asserted on the main thread.
  auto check = [&](const LogEntry& e) {
    if (!e.Exception || *e.Exception != "for " + e.Message) ++torn;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Zero to 63 trailing dots vary the length, so the strings differ in size as well as in
        // content from one write to the next.
        LogEvent e =
            Event("w" + std::to_string(w) + "-" + std::to_string(i) + std::string(i % 64, '.'));
        e.exception = "for " + e.messageTemplate;
        buffer.Emit(e);
      }
    });
  }
  threads.emplace_back([&] {
    while (writing) {
      for (const auto& e : buffer.GetHistory()) check(e);
    }
  });
  threads.emplace_back([&] {
    while (writing) {
      auto [reader, id] = buffer.Subscribe();
      for (int i = 0; i < 50; ++i) {
        if (auto e = reader->TryRead()) check(*e);
      }
      // Without this, each round would leave another channel behind for the writers to fill.
      buffer.Unsubscribe(id);
      buffer.Clear();
    }
  });
  // The writers must be joined before the flag is cleared, so that readers overlap with all
  // writes. Joining the readers first would wait forever, as they loop until writing is false.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  for (const auto& e : buffer.GetHistory()) check(e);
  EXPECT_EQ(torn.load(), 0);
  // A late Clear may have removed any number of entries, so only the upper bound is certain.
  EXPECT_LE(buffer.GetHistory().size(), kLogBufferCapacity);
}
