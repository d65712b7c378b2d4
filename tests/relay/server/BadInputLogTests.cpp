#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/logging/CaptureSink.h"
#include "relay/server/BadInputLog.h"
#include "support/ManualClock.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// A client can send refused input as fast as its link allows; each refusal used to be one log
// line. At most N lines a second get through, each naming the reason, the code and the sender,
// and the next line written says how many were left out.
TEST(BadInputLog, AtMostNLinesASecondEachNamingReasonCodeAndSender) {
  test_support::ManualClock clock;
  BadInputLog log(platform::logging::Logger("RelayServer"), 3, clock);
  platform::logging::ScopedCapture capture;
  for (int i = 0; i < 50; ++i) log.Report({250, multiplayer::PlayerId(7), 12}, "truncated");
  EXPECT_EQ(log.Reports(), 50u);
  auto lines = capture->WithTemplate(BadInputLog::kTemplate);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(capture->Messages()[0],
            "Dropped client message 250 from player PlayerId[7] (peer 12): truncated");

  clock.Advance(999ms);
  log.Report({247, multiplayer::PlayerId(7), std::nullopt}, "still the same second");
  EXPECT_EQ(capture->WithTemplate(BadInputLog::kTemplateWithoutPeer).size(), 0u);

  clock.Advance(1ms);
  capture->Clear();
  log.Warning("Received event {Event} from unknown peer {Id}", 3, 9);
  const auto messages = capture->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "48 more refused client messages were not logged");
  EXPECT_EQ(messages[1], "Received event 3 from unknown peer 9");
  EXPECT_EQ(capture->Events()[1].level, platform::logging::Level::Warning);
}

// The count of held-back lines used to be written only before the next line let through, so
// after a burst and then silence it never appeared. It is written once the window it was
// counted in closes, once, and the next line written is not preceded by it again.
TEST(BadInputLog, TheCountOfABurstIsWrittenWhenItsWindowClosesWithoutALaterLine) {
  test_support::ManualClock clock;
  BadInputLog log(platform::logging::Logger("RelayServer"), 3, clock);
  platform::logging::ScopedCapture capture;
  for (int i = 0; i < 20; ++i) log.Report({250, multiplayer::PlayerId(7), 12}, "truncated");
  log.ReportSuppressed();
  clock.Advance(999ms);
  log.ReportSuppressed();
  EXPECT_FALSE(capture->Contains(BadInputLog::kSuppressedTemplate)) << "the window is open";

  clock.Advance(1ms);
  log.ReportSuppressed();
  log.ReportSuppressed();
  auto counts = capture->WithTemplate(BadInputLog::kSuppressedTemplate);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].Render(false), "17 more refused client messages were not logged");
  EXPECT_EQ(counts[0].level, platform::logging::Level::Warning);

  capture->Clear();
  clock.Advance(5s);
  log.ReportSuppressed();
  log.Report({250, multiplayer::PlayerId(7), 12}, "truncated");
  EXPECT_EQ(capture->Messages(),
            std::vector<std::string>{"Dropped client message 250 from player PlayerId[7] (peer "
                                     "12): truncated"});
}

}  // namespace
}  // namespace relay
