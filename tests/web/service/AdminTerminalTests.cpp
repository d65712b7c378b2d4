#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/logging/LogEvent.h"
#include "relay/AdminPanelLogBuffer.h"
#include "web/service/TerminalEndpoints.h"

namespace web::service {
namespace {

namespace term = TerminalEndpoints;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// A response body that records its chunks; the client can leave, and writes
// can start failing as they do on a dropped connection.
class RecordingStream final : public platform::http::IResponseStream {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (failWrites_) return false;
    chunks_.emplace_back(data);
    changed_.notify_all();
    return true;
  }
  std::stop_token ClientGone() const override { return gone_.get_token(); }

  void Leave() { gone_.request_stop(); }
  void FailWrites() {
    std::lock_guard lock(mutex_);
    failWrites_ = true;
  }
  // Waits until `n` chunks arrived; the chunks so far.
  std::vector<std::string> WaitForChunks(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return chunks_.size() >= n; });
    return chunks_;
  }
  std::vector<std::string> Chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;
  bool failWrites_ = false;
  std::stop_source gone_;
};

platform::logging::LogEvent Event(std::string message) {
  platform::logging::LogEvent event;
  event.timestamp = std::chrono::system_clock::now();
  event.level = platform::logging::Level::Information;
  event.messageTemplate = std::move(message);
  return event;
}

// Waits until the buffer has `n` subscribers.
bool WaitForSubscribers(const relay::AdminPanelLogBuffer& buffer, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (buffer.SubscriberCount() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
  EXPECT_EQ(text.find('\n'), text.size() - 2) << "a line break inside the JSON: " << text;
  EXPECT_NE(text.find(R"("Level":"INF","Message":"first\nsecond","Exception":null,)"
                      R"("SourceContext":null})"),
            std::string::npos)
      << text;
}

TEST(AdminTerminal, HistoryGoesOutAsOneChunkThenEachLiveEntryOnItsOwn) {
  relay::AdminPanelLogBuffer buffer;
  for (int i = 0; i < 1500; ++i) buffer.Emit(Event(fmt::format("old {}", i)));
  RecordingStream stream;
  std::jthread writer([&] { term::WriteLogStream(stream, buffer, 20ms); });

  const auto history = stream.WaitForChunks(1);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(CountEvents(history[0]), 1000u);
  EXPECT_LT(history[0].find("old 500\""), history[0].find("old 1499\""));
  EXPECT_EQ(history[0].find("old 499\""), std::string::npos);
  ASSERT_TRUE(WaitForSubscribers(buffer, 1));

  buffer.Emit(Event("new 1"));
  buffer.Emit(Event("new 2"));
  const auto chunks = stream.WaitForChunks(3);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_NE(chunks[1].find("\"new 1\""), std::string::npos);
  EXPECT_NE(chunks[2].find("\"new 2\""), std::string::npos);

  stream.Leave();
  writer.join();
  EXPECT_EQ(buffer.SubscriberCount(), 0u);
}

TEST(AdminTerminal, AnEmptyHistoryWritesNothingBeforeTheFirstLiveEntry) {
  relay::AdminPanelLogBuffer buffer;
  RecordingStream stream;
  std::jthread writer([&] { term::WriteLogStream(stream, buffer, 20ms); });
  ASSERT_TRUE(WaitForSubscribers(buffer, 1));
  EXPECT_TRUE(stream.Chunks().empty());
  buffer.Emit(Event("first"));
  const auto chunks = stream.WaitForChunks(1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(CountEvents(chunks[0]), 1u);
  stream.Leave();
}

TEST(AdminTerminal, AFailedWriteReleasesTheSubscription) {
  relay::AdminPanelLogBuffer buffer;
  RecordingStream stream;
  std::jthread writer([&] { term::WriteLogStream(stream, buffer, 20ms); });
  ASSERT_TRUE(WaitForSubscribers(buffer, 1));
  stream.FailWrites();
  buffer.Emit(Event("lost"));
  writer.join();
  EXPECT_EQ(buffer.SubscriberCount(), 0u);

  // A history write that fails ends the stream before it subscribes.
  buffer.Emit(Event("kept"));
  term::WriteLogStream(stream, buffer, 20ms);
  EXPECT_EQ(buffer.SubscriberCount(), 0u);
}

TEST(AdminTerminal, ClearEmptiesTheHistoryButLiveStreamsGoOn) {
  relay::AdminPanelLogBuffer buffer;
  buffer.Emit(Event("before"));
  RecordingStream first;
  std::jthread firstWriter([&] { term::WriteLogStream(first, buffer, 20ms); });
  ASSERT_EQ(first.WaitForChunks(1).size(), 1u);
  ASSERT_TRUE(WaitForSubscribers(buffer, 1));

  const auto cleared = term::HandleClearLogs(buffer);
  EXPECT_EQ(cleared.status, 204);
  EXPECT_TRUE(cleared.body.empty());
  EXPECT_TRUE(buffer.GetHistory().empty());

  RecordingStream second;
  std::jthread secondWriter([&] { term::WriteLogStream(second, buffer, 20ms); });
  ASSERT_TRUE(WaitForSubscribers(buffer, 2));
  buffer.Emit(Event("after"));
  const auto secondChunks = second.WaitForChunks(1);
  ASSERT_EQ(secondChunks.size(), 1u);
  EXPECT_EQ(secondChunks[0].find("before"), std::string::npos);
  EXPECT_NE(secondChunks[0].find("after"), std::string::npos);
  const auto firstChunks = first.WaitForChunks(2);
  ASSERT_EQ(firstChunks.size(), 2u);
  EXPECT_NE(firstChunks[1].find("after"), std::string::npos);
  first.Leave();
  second.Leave();
}

TEST(AdminTerminal, StreamResponseCarriesTheEventStreamHeaders) {
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  const auto response = term::HandleStreamLogs(buffer);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(response.headers.Get("Connection"), "keep-alive");
  EXPECT_TRUE(static_cast<bool>(response.stream));
}

}  // namespace
}  // namespace web::service
