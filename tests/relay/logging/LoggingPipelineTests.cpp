/*
 * Runs log events through the process-wide pipeline and compares what arrives in its two outputs,
 * the admin panel buffer and the console, here a temporary file. Level rules and a filter decide
 * which events pass, enrichers add the process GUID and span ids, and each output then renders the
 * event in its own way. Since the pipeline is a singleton, each fixture test resets it before and
 * after. The remaining tests check the tracing resource and the text forms of a log entry without
 * the pipeline.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "platform/logging/CaptureSink.h"
#include "platform/logging/Tracing.h"
#include "relay/logging/LogEntry.h"
#include "relay/logging/LoggingPipeline.h"
#include "relay/logging/SessionInfoEnricher.h"
#include "relay/logging/TracingHostedService.h"

using namespace relay;
using platform::logging::Logger;
using platform::logging::Pipeline;

namespace {

// The process pipeline as start-up builds it, writing the console to a file
// the test reads back; reset afterwards.
class LoggingPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pipeline::Instance().Reset();
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    buffer_ = ConfigureLogging(Pipeline::Instance(), {console_});
  }
  void TearDown() override {
    // The reset must come before fclose, because the pipeline was configured to write to this
    // file.
    Pipeline::Instance().Reset();
    std::fclose(console_);
  }
  std::string Console() {
    // Flushing and rewinding are required when a stream changes from writing to reading. Each call
    // reads from the start and so returns everything logged so far in the test.
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, console_)) > 0) out.append(chunk, n);
    return out;
  }
  std::vector<std::string> BufferMessages() {
    std::vector<std::string> out;
    for (const auto& e : buffer_->GetHistory()) out.push_back(e.Message);
    return out;
  }

  std::FILE* console_ = nullptr;
  std::shared_ptr<AdminPanelLogBuffer> buffer_;
};

}  // namespace

TEST_F(LoggingPipelineTest, LevelsOverridesAndTheRetryFilterApplyToBothOutputs) {
  const Logger relay(std::string{kRelayCategory});
  const Logger http(std::string(kWebFrameworkCategoryPrefix) + ".Server");
  const Logger httpRoot{std::string(kWebFrameworkCategoryPrefix)};
  // The prefix followed by a plain letter is a different category. The override covers the prefix
  // itself and names that continue with a dot, so this logger keeps its Information events.
  const Logger lookalike(std::string(kWebFrameworkCategoryPrefix) + "x");
  relay.Debug("debug hidden");
  relay.Verbose("verbose hidden");
  http.Information("http info hidden");
  httpRoot.Information("http root info hidden");
  http.Warning("http warning shown");
  lookalike.Information("lookalike shown");
  // Dropped because of its text; its Error level alone would let it pass.
  relay.Error(std::string(kExcludedRetryNotice));
  relay.Information("info shown");
  EXPECT_EQ(BufferMessages(),
            (std::vector<std::string>{"http warning shown", "lookalike shown", "info shown"}));
  const std::string console = Console();
  EXPECT_EQ(console.find("hidden"), std::string::npos) << console;
  EXPECT_EQ(console.find("GameServer"), std::string::npos) << console;
  EXPECT_NE(console.find("WRN] http warning shown\n"), std::string::npos) << console;
  EXPECT_NE(console.find("INF] info shown\n"), std::string::npos) << console;
}

TEST_F(LoggingPipelineTest, StringsAreQuotedInTheBufferAndPlainOnTheConsole) {
  Logger(std::string{kRelayCategory})
      .Information("Player {Name} joined {AreaId}", std::string("ann"), 7);
  const auto history = buffer_->GetHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Message, "Player \"ann\" joined 7");
  EXPECT_EQ(history[0].SourceContext, "RelayServer");
  EXPECT_EQ(history[0].Level, "INF");
  // regex_match must cover the whole console text, so this also proves that exactly one line was
  // written.
  EXPECT_TRUE(
      std::regex_match(Console(), std::regex(R"(\[\d\d:\d\d:\d\d INF\] Player ann joined 7\n)")))
      << Console();

  Logger().Warning("no category");
  EXPECT_EQ(buffer_->GetHistory().back().SourceContext, std::nullopt);
}

TEST_F(LoggingPipelineTest, EveryEventCarriesTheProcessGuid) {
  // Captured events already carry the enrichers' properties, which the outputs do not display.
  platform::logging::ScopedCapture capture;
  Logger("X").Information("hello");
  const auto events = capture->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto* guid = events[0].Find(kSessionPropertyName);
  ASSERT_NE(guid, nullptr);
  EXPECT_EQ(platform::logging::ValueText(*guid, false),
            SessionInfoEnricher::ProcessGuid().ToString());
  EXPECT_FALSE(SessionInfoEnricher::ProcessGuid().IsEmpty());

  platform::logging::LogEvent own;
  own.properties.push_back({std::string(kSessionPropertyName), std::string("mine")});
  // The event already has a property of this name, so enriching must not add a second one.
  SessionInfoEnricher::Enrich(own);
  ASSERT_EQ(own.properties.size(), 1u);
}

TEST_F(LoggingPipelineTest, EventsWrittenInsideASpanCarryItsIdsAfterTheSessionGuid) {
  platform::logging::ScopedCapture capture;
  Logger("X").Information("outside");
  {
    // The ids are attached only while this object is alive, so the block limits them to the second
    // event.
    platform::logging::SpanScope span("request");
    Logger("X").Information("inside");
  }
  const auto events = capture->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Find(platform::logging::kSpanIdProperty), nullptr);
  std::vector<std::string> enriched;
  for (const auto& p : events[1].properties) {
    // SourceContext comes from the logger, not from an enricher. Leaving it out lets the
    // comparison check the exact order of the added properties.
    if (p.name != "SourceContext") enriched.push_back(p.name);
  }
  EXPECT_EQ(enriched, (std::vector<std::string>{std::string(kSessionPropertyName), "SpanId",
                                                "TraceId", "ParentId"}));
  EXPECT_EQ(Console().find("SpanId"), std::string::npos)
      << "enriched properties stay off the console";
}

TEST(TracingHostedService, HoldsTheProcessResource) {
  TracingHostedService a;
  TracingHostedService b;
  EXPECT_EQ(a.Name(), "tracing");
  const auto& resource = a.Resource();
  // The three fixed names and the instance id make up all four attributes, so adding one requires
  // a change here.
  ASSERT_EQ(resource.attributes.size(), 4u);
  EXPECT_EQ(*resource.Find("service.name"), "quorvin-relay");
  EXPECT_EQ(*resource.Find("service.namespace"), "quorvin");
  EXPECT_EQ(*resource.Find("deployment.environment"), "Production");
  // Find returns null for an absent attribute, so results are dereferenced only where the
  // attribute must exist.
  EXPECT_EQ(resource.Find("service.version"), nullptr);
  const std::string* instance = resource.Find("service.instance.id");
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(instance->empty());
  // Compares the values from two separate services, which must agree within one process.
  EXPECT_EQ(*b.Resource().Find("service.instance.id"), *instance) << "one id per process";
  a.StartAsync({});
  a.StopAsync({});
}

TEST_F(LoggingPipelineTest, ExceptionsReachTheBufferAndTheConsole) {
  try {
    throw std::runtime_error("disk full");
  } catch (const std::exception& e) {
    // The exception is passed ahead of the template and fills no placeholder, so {Player} takes
    // the 3.
    Logger(std::string{kRelayCategory}).Error(e, "Save failed for {Player}", 3);
  }
  const auto history = buffer_->GetHistory();
  ASSERT_EQ(history.size(), 1u);
  ASSERT_TRUE(history[0].Exception);
  EXPECT_NE(history[0].Exception->find("disk full"), std::string::npos);
  EXPECT_NE(Console().find("ERR] Save failed for 3\n"), std::string::npos);
}

TEST(LogEntry, EqualityTextAndTimestampForms) {
  LogEntry a;
  // The timestamp is in UTC. The offset is kept separately and applied only when text is made, so
  // 21:47:07 with 60 minutes prints as 22:47:07.
  a.Timestamp = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(21) +
                std::chrono::minutes(47) + std::chrono::seconds(7) + std::chrono::milliseconds(123);
  a.UtcOffsetMinutes = 60;
  a.Level = "INF";
  a.Message = "hello";
  a.SourceContext = "RelayServer";
  LogEntry b = a;
  b.UtcOffsetMinutes = -300;  // same instant, other offset
  EXPECT_EQ(a, b);
  // Equal entries must have equal hashes or unordered containers would fail to find them, so the
  // offset must stay out of the hash as well.
  EXPECT_EQ(std::hash<LogEntry>()(a), std::hash<LogEntry>()(b));
  b.Exception = "";
  EXPECT_NE(a, b);  // null differs from empty
  // This form prints whole seconds, dropping the 123 ms, and shows a missing exception as nothing.
  EXPECT_EQ(a.ToString(),
            "LogEntry { Timestamp = 12/15/2026 22:47:07 +01:00, Level = INF, Message = hello, "
            "Exception = , SourceContext = RelayServer }");
  // Fractions take seven digits here, so 123 ms becomes .1230000.
  EXPECT_EQ(FormatTimestampIso8601(a), "2026-12-15T22:47:07.1230000+01:00");
  // Minus 330 minutes is minus 5 h 30 min: 21:47 becomes 16:17, and the sign is written once,
  // before the hours.
  a.UtcOffsetMinutes = -330;
  EXPECT_EQ(FormatTimestampIso8601(a), "2026-12-15T16:17:07.1230000-05:30");
}
