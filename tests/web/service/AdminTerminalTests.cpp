/*
 * Checks how log entries travel from the admin panel's log buffer to a terminal as server-sent
 * events. Emit puts an entry in the buffer's history and hands it to each started stream source,
 * which wakes its connection; Pull then writes out the history snapshot first and the queued live
 * entries after it. SourceDriver plays the connection, so no socket is needed. A source is
 * subscribed from Start to Stop, which the tests follow through SubscriberCount.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/HttpLimits.h"
#include "platform/logging/LogEvent.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "web/service/TerminalEndpoints.h"

namespace web::service {
namespace {

namespace term = TerminalEndpoints;
using namespace std::chrono_literals;

// An upper limit for a wait that should succeed, not a delay: a passing test goes on as soon as
// the wake-up comes.
constexpr auto kWait = 5s;

// Drives a stream source as the connection does: Start with a wake-up
// that the test can wait for, then Pull with a given room.
class SourceDriver {
 public:
  // Start is called in the body because its callback uses mutex_, changed_ and wakes_, which are
  // declared after source_ and exist only by then.
  explicit SourceDriver(std::shared_ptr<relay::AdminPanelLogBuffer> buffer)
      : source_(std::make_shared<term::LogStreamSource>(std::move(buffer))) {
    source_->Start([this] {
      std::lock_guard lock(mutex_);
      ++wakes_;
      changed_.notify_all();
    });
  }
  // Stop has to come first: members are destroyed in reverse order, so the mutex and the condition
  // variable go before source_, and a later wake-up would touch them.
  ~SourceDriver() { source_->Stop(); }
  // Everything the source has now, pulled in pieces of `room`.
  std::string PullAll(std::size_t room = platform::http::kPushBufferBytes) {
    std::string all;
    // An empty pull is the end mark, so this returns what is ready now and does not wait for more.
    for (;;) {
      std::string out;
      source_->Pull(out, room);
      if (out.empty()) return all;
      // A pull may overshoot its room by up to 16 KiB; with a room of 4096 the check allows 20480
      // bytes.
      EXPECT_LE(out.size(), room + 16 * 1024) << "a pull gave more than its room";
      all += out;
    }
  }
  // Waits for a wake-up after `seen` earlier ones.
  bool WaitWake(int seen) {
    std::unique_lock lock(mutex_);
    // Comparing with an earlier count means a wake-up that arrived before this wait still
    // satisfies it.
    return changed_.wait_for(lock, kWait, [&] { return wakes_ > seen; });
  }
  // Read this before the Emit under test and pass it to WaitWake; read afterwards, it could
  // already include the awaited wake-up.
  int Wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  term::LogStreamSource& Source() { return *source_; }

 private:
  std::shared_ptr<term::LogStreamSource> source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int wakes_ = 0;
};

platform::logging::LogEvent Event(std::string message) {
  platform::logging::LogEvent event;
  event.timestamp = std::chrono::system_clock::now();
  event.level = platform::logging::Level::Information;
  event.messageTemplate = std::move(message);
  return event;
}

// Counts the marker anywhere in the text, so test messages must not contain "data: " themselves.
std::size_t CountEvents(const std::string& text) {
  std::size_t count = 0;
  for (auto at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1))
    ++count;
  return count;
}

TEST(AdminTerminal, EventIsOneDataLineWithTheDeclaredNamesInOrder) {
  relay::LogEntry entry;
  entry.Timestamp = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 21h + 47min + 7s;
  entry.UtcOffsetMinutes = 60;
  entry.Level = "INF";
  entry.Message = "first\nsecond";
  const std::string text = term::EventText(entry);
  EXPECT_EQ(text.rfind("data: {\"Timestamp\":\"", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // The first line break being the one that ends the event proves that the break in the message
  // was written as an escape; a raw one would split the event in two.
  EXPECT_EQ(text.find('\n'), text.size() - 2) << "a line break inside the JSON: " << text;
  EXPECT_NE(text.find(R"("Level":"INF","Message":"first\nsecond","Exception":null,)"
                      R"("SourceContext":null})"),
            std::string::npos)
      << text;
}

TEST(AdminTerminal, HistoryGoesOutFirstInBoundedPiecesThenTheLiveEntries) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  // The history holds the newest 1000 entries, so of 0 to 1499 the first 500 fall out and "old
  // 500" is the oldest left.
  for (int i = 0; i < 1500; ++i) buffer->Emit(Event(fmt::format("old {}", i)));
  SourceDriver stream(buffer);
  EXPECT_EQ(buffer->SubscriberCount(), 1u);
  // Logged after the snapshot: queued, and sent only after the whole history.
  buffer->Emit(Event("new 1"));
  const std::string history = stream.PullAll(4096);
  // 1000 history entries and the one queued live entry. The closing quote in the searches below
  // ends the number, so a longer one cannot match.
  EXPECT_EQ(CountEvents(history), 1001u);
  EXPECT_LT(history.find("old 500\""), history.find("old 1499\""));
  EXPECT_LT(history.find("old 1499\""), history.find("\"new 1\""));
  EXPECT_EQ(history.find("old 499\""), std::string::npos);

  const int wakes = stream.Wakes();
  buffer->Emit(Event("new 2"));
  ASSERT_TRUE(stream.WaitWake(wakes));
  const std::string live = stream.PullAll();
  EXPECT_EQ(CountEvents(live), 1u);
  EXPECT_NE(live.find("\"new 2\""), std::string::npos);
  // The driver's destructor calls Stop again, so a second Stop must be harmless.
  stream.Source().Stop();
  EXPECT_EQ(buffer->SubscriberCount(), 0u);
}

// A terminal that stops reading: what does not fit is dropped, counted and
// announced in a comment line once there is room, instead of queued.
TEST(AdminTerminal, ASlowTerminalGetsWhatFitsAndHearsWhatItMissed) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  SourceDriver stream(buffer);
  for (int i = 0; i < 50; ++i) buffer->Emit(Event(fmt::format("burst {}", i)));
  std::string first;
  // Pulling with no room is what empties the queue: all 50 entries are counted as dropped here and
  // are not kept for the next pull.
  stream.Source().Pull(first, 0);  // the connection is busy: no room at all
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(stream.Source().DroppedTotal(), 50u);
  buffer->Emit(Event("after the burst"));
  const std::string next = stream.PullAll();
  // The notice must come before the entry that follows the gap. It is no data line, so the count
  // below stays at 1.
  EXPECT_EQ(next.rfind(term::DroppedText(50), 0), 0u) << next;
  EXPECT_NE(next.find("after the burst"), std::string::npos);
  EXPECT_EQ(CountEvents(next), 1u);
}

TEST(AdminTerminal, AnEmptyHistoryGivesNothingBeforeTheFirstLiveEntry) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  SourceDriver stream(buffer);
  // Nothing at all may be written here, as PullAll takes any output for an event piece.
  EXPECT_TRUE(stream.PullAll().empty());
  const int wakes = stream.Wakes();
  buffer->Emit(Event("first"));
  ASSERT_TRUE(stream.WaitWake(wakes));
  EXPECT_EQ(CountEvents(stream.PullAll()), 1u);
}

TEST(AdminTerminal, StoppingReleasesTheSubscription) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  {
    SourceDriver stream(buffer);
    EXPECT_EQ(buffer->SubscriberCount(), 1u);
  }
  EXPECT_EQ(buffer->SubscriberCount(), 0u);
  // A source dropped without Start or Stop holds nothing either.
  { term::LogStreamSource unused(buffer); }
  EXPECT_EQ(buffer->SubscriberCount(), 0u);
}

TEST(AdminTerminal, ClearEmptiesTheHistoryButLiveStreamsGoOn) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  buffer->Emit(Event("before"));
  SourceDriver first(buffer);
  // Pulling now takes "before" out of the first stream, which leaves only what is logged after the
  // clear for its second pull.
  EXPECT_EQ(CountEvents(first.PullAll()), 1u);

  const auto cleared = term::HandleClearLogs(*buffer);
  EXPECT_EQ(cleared.status, 204);
  EXPECT_TRUE(cleared.body.empty());
  EXPECT_TRUE(buffer->GetHistory().empty());

  // Subscribes after the clear, so its snapshot is empty and "after" reaches it as a live entry.
  SourceDriver second(buffer);
  buffer->Emit(Event("after"));
  const auto secondText = second.PullAll();
  EXPECT_EQ(secondText.find("before"), std::string::npos);
  EXPECT_NE(secondText.find("after"), std::string::npos);
  const auto firstText = first.PullAll();
  EXPECT_NE(firstText.find("after"), std::string::npos);
}

TEST(AdminTerminal, StreamResponseCarriesTheEventStreamHeaders) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  const auto response = term::HandleStreamLogs(buffer);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(response.headers.Get("Connection"), "keep-alive");
  // The response carries a push source in place of a finished body; building it must not
  // subscribe, or a response that is dropped unsent would have to be cleaned up.
  EXPECT_TRUE(static_cast<bool>(response.push));
  EXPECT_EQ(buffer->SubscriberCount(), 0u) << "subscribes only once the connection starts it";
}

}  // namespace
}  // namespace web::service
