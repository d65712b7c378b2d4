#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace relay
