#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/logging/CaptureSink.h"
#include "relay/telemetry/HttpStatusName.h"
#include "relay/telemetry/SelfHostedTelemetryReporter.h"
#include "relay/telemetry/TelemetryMessages.h"
#include "support/ManualClock.h"
#include "support/MasterServerStandIn.h"

namespace relay::telemetry {
namespace {

using namespace std::chrono;
using relay::testing::MasterServerStandIn;
using relay::testing::RecordedRequest;
using relay::testing::StandInAnswer;

// Events are found by template, so both texts must equal the reporter's own exactly.
constexpr const char* kStatusError =
    "Failed to send self-hosted telemetry. Status code: {StatusCode}";
constexpr const char* kException = "Exception occurred while sending self-hosted telemetry.";

platform::io::Guid TestGuid() {
  return *platform::io::Guid::TryParse("0f8fad5b-d9cb-469f-a165-70867728950e");
}

// A missing property gives a readable mismatch instead of a null access.
std::string Text(const platform::logging::Value* v) {
  return v == nullptr ? "<missing>" : platform::logging::ValueText(*v, false);
}

TEST(TelemetryMessages, PayloadAndUnsentRecordsHaveTheirExactForm) {
  // The half second shows how fractions are written: 500 ms becomes .5 without trailing zeros. The
  // second message takes it away again, and the fraction disappears together with its point.
  const auto ts =
      sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{500};
  EXPECT_EQ(
      ToJson(SelfHostedTelemetryPayload{TestGuid(), masterserver::SupportedGame::Talvor, ts, 3}),
      "{\n"
      "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "  \"Game\": \"Talvor\",\n"
      "  \"Ts\": \"2025-01-02T03:04:05.5+00:00\",\n"
      "  \"PlayerCount\": 3\n"
      "}");
  // The nested object is indented one step further, and the absent server id is written as null.
  EXPECT_EQ(ToJson(RelayTelemetry{TestGuid(), Region::EuWest, TelemetryV1{12, std::nullopt},
                                  ts - milliseconds{500}}),
            "{\n"
            "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"Region\": \"EuWest\",\n"
            "  \"Telemetry\": {\n"
            "    \"Players\": 12,\n"
            "    \"ServerId\": null\n"
            "  },\n"
            "  \"Ts\": \"2025-01-02T03:04:05+00:00\"\n"
            "}");
}

TEST(TelemetryMessages, StatusNames) {
  EXPECT_EQ(HttpStatusName(404), "NotFound");
  EXPECT_EQ(HttpStatusName(500), "InternalServerError");
  EXPECT_EQ(HttpStatusName(429), "TooManyRequests");
  // A code without a known name falls back to its digits.
  EXPECT_EQ(HttpStatusName(599), "599");
  EXPECT_EQ(RegionName(Region::Kelvane), "Kelvane");
  EXPECT_EQ(RegionFromName("EastAsiaAccelerated"), Region::EastAsiaAccelerated);
  // Region names are matched with their case, so a lowercase spelling is not found.
  EXPECT_FALSE(RegionFromName("euwest").has_value());
}

class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryTest() {
    base_ = std::filesystem::temp_directory_path() /
            ("telemetry-" + platform::io::Guid::NewGuid().ToStringN());
    identity_ = std::make_unique<masterserver::SelfHostedServerIdentity>(
        platform::logging::Logger("Id"), base_);
  }
  ~TelemetryTest() override { std::filesystem::remove_all(base_); }

  std::unique_ptr<SelfHostedTelemetryReporter> Make(bool optOut, std::string url = {},
                                                    platform::host::WorkerPool* pool = nullptr) {
    AppSettings app;
    app.MasterServerUrl = url.empty() ? master_.Url() : url;
    SelfHostedTelemetryOptions options;
    options.OptOut = optOut;
    return std::make_unique<SelfHostedTelemetryReporter>(SelfHostedTelemetryReporter::Dependencies{
        .identity = *identity_,
        .game = masterserver::ServerGameIdentity(masterserver::SupportedGame::Talvor),
        .options = options,
        .http = http_,
        .app = app,
        .logger = platform::logging::Logger("Telemetry"),
        .clock = clock_,
        .pool = pool,
    });
  }

  std::filesystem::path base_;
  std::unique_ptr<masterserver::SelfHostedServerIdentity> identity_;
  platform::logging::ScopedCapture capture_;
  MasterServerStandIn master_;
  platform::http::CurlHttpPoster http_;
  test_support::ManualClock clock_;
};

TEST_F(TelemetryTest, PostsTheCountWithIdentityAndTime) {
  // The expected Ts is this time, so the timestamp comes from the given clock and not from the
  // system.
  clock_.SetUtc(sys_days{year{2026} / 12 / 15} + hours{21});
  auto reporter = Make(false);
  // Zero is a valid count and is posted like any other.
  reporter->SendPlayerCountAsync(0);
  reporter->WaitIdle();
  const auto requests = master_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/telemetry/selfhosted");
  EXPECT_EQ(requests[0].contentType, "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, "{\n  \"ServerUuid\": \"" + identity_->ServerUuid().ToString() +
                                  "\",\n  \"Game\": \"Talvor\",\n  \"Ts\": "
                                  "\"2026-12-15T21:00:00+00:00\",\n  \"PlayerCount\": 0\n}");
  // A successful post leaves no trace in the log.
  EXPECT_TRUE(capture_->Events().empty());
}

TEST_F(TelemetryTest, OptOutSendsAndLogsNothing) {
  auto reporter = Make(true);
  for (int i = 0; i < 3; ++i) reporter->SendPlayerCountAsync(i);
  reporter->WaitIdle();
  // Destroying the reporter before the checks includes anything its destructor might send or log.
  reporter.reset();
  EXPECT_TRUE(master_.Requests().empty());
  EXPECT_TRUE(capture_->Events().empty());
}

TEST_F(TelemetryTest, ConcurrentPostsEachCarryTheirCount) {
  auto reporter = Make(false);
  reporter->SendPlayerCountAsync(1);
  reporter->SendPlayerCountAsync(2);
  reporter->WaitIdle();
  auto requests = master_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The posts may arrive in either order, so the test notes which counts were seen. Size 3 lets
  // the counts 1 and 2 serve as indexes.
  std::vector<bool> seen(3, false);
  for (const auto& r : requests) {
    for (int n : {1, 2}) {
      // PlayerCount is the last member, so a line break follows it with no comma. Including it in
      // the search keeps 1 from matching a longer number such as 12.
      if (r.body.find("\"PlayerCount\": " + std::to_string(n) + "\n") != std::string::npos) {
        seen[n] = true;
      }
    }
  }
  EXPECT_TRUE(seen[1] && seen[2]);
}

TEST_F(TelemetryTest, RefusedAndFailedPostsAreLoggedAsErrors) {
  master_.SetResponder([](const RecordedRequest&) { return StandInAnswer{404, "nope"}; });
  {
    auto reporter = Make(false);
    reporter->SendPlayerCountAsync(5);
    reporter->WaitIdle();
  }
  const auto refused = capture_->WithTemplate(kStatusError);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, platform::logging::Level::Error);
  EXPECT_EQ(Text(refused[0].Find("StatusCode")), "NotFound");
  // The rendered message carries the status name without quotes.
  EXPECT_EQ(capture_->Messages()[0], "Failed to send self-hosted telemetry. Status code: NotFound");

  capture_->Clear();
  std::string closedUrl;
  {
    MasterServerStandIn gone;
    closedUrl = gone.Url();
  }
  for (const std::string& url : {closedUrl, std::string("")}) {
    SCOPED_TRACE(url);
    capture_->Clear();
    auto reporter = Make(false, url.empty() ? " " : url);
    reporter->SendPlayerCountAsync(1);
    reporter->WaitIdle();
    const auto failed = capture_->WithTemplate(kException);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, platform::logging::Level::Error);
    // Here the exception is attached to the event, because the template itself has no place for
    // the cause.
    EXPECT_TRUE(failed[0].exception.has_value());
  }
}

TEST_F(TelemetryTest, AFullPoolDropsWithAWarningAndShutdownCancelsWhatHangs) {
  master_.SetResponder([](const RecordedRequest&) { return StandInAnswer{200, "", true}; });
  // One worker and room for one waiting post: the first post occupies the worker, the second fills
  // the queue and the third has to be dropped.
  platform::host::WorkerPool pool(1, 1, "telemetry-test");
  auto reporter = Make(false, {}, &pool);
  reporter->SendPlayerCountAsync(1);  // runs and hangs
  // The first post must have left the queue before the second is sent, or the second could find
  // the queue full and be dropped as well.
  ASSERT_TRUE(master_.WaitForRequests(1));
  reporter->SendPlayerCountAsync(2);  // waits in the queue
  reporter->SendPlayerCountAsync(3);  // no room
  const auto dropped = capture_->WithTemplate(
      "Self-hosted telemetry for {PlayerCount} players dropped: {Capacity} posts are already "
      "waiting");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(Text(dropped[0].Find("PlayerCount")), "3");

  // With no time allowed for finishing, the hanging post is cancelled at once instead of being
  // waited for.
  reporter->Shutdown(milliseconds(0));
  reporter->SendPlayerCountAsync(4);  // after shutdown: refused silently
  reporter.reset();
  pool.Stop();
  // Only the first post ever reached the server: the second was still queued at shutdown, the
  // third was dropped and the fourth refused. The cancelled post must not be logged as an error.
  EXPECT_EQ(master_.Requests().size(), 1u);
  EXPECT_FALSE(capture_->Contains(kException));
}

}  // namespace
}  // namespace relay::telemetry
