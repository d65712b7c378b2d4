/*
 * Checks how spans opened by SpanScope reach log events, threads and listeners. The fixture puts
 * EnrichWithSpan into the shared pipeline, so an event logged while a scope is open gains the ids
 * of that thread's current span. Scopes nest by block: the inner one takes the outer's trace and
 * names it as parent, and leaving the block makes the outer current again. A listener gets each
 * span when it ends, with the attributes and exception it gathered.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/logging/CaptureSink.h"
#include "platform/logging/Tracing.h"

using namespace platform::logging;

namespace {

// The pipeline with only the span enricher, reset afterwards.
class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets before adding, so that the enricher does not join whatever an earlier test set up in
    // the shared pipeline.
    Pipeline::Instance().Reset();
    Pipeline::Instance().AddEnricher(&EnrichWithSpan);
  }
  void TearDown() override { Pipeline::Instance().Reset(); }
};

// Turns a missing property into a placeholder text, so a comparison fails with a readable value
// instead of dereferencing null.
std::string Text(const LogEvent& event, std::string_view name) {
  const Value* v = event.Find(name);
  return v ? ValueText(*v, false) : std::string("<absent>");
}

const std::regex kTraceHex("[0-9a-f]{32}");
const std::regex kSpanHex("[0-9a-f]{16}");
// A root span's parent id is written as sixteen zeros, the width of a span id, rather than left
// out.
const std::string kNoParent(16, '0');

}  // namespace

TEST_F(TracingTest, EventsInsideAScopeCarryItsIdsAndEventsOutsideCarryNone) {
  ScopedCapture capture;
  Logger("X").Information("before");
  std::string traceId, spanId;
  {
    SpanScope scope("work");
    traceId = ToHex(scope.Get().traceId);
    spanId = ToHex(scope.Get().spanId);
    // Compares addresses: the current span is the scope's own object, not a copy of it.
    ASSERT_EQ(CurrentSpan(), &scope.Get());
    Logger("X").Information("inside");
  }
  Logger("X").Information("after");
  EXPECT_EQ(CurrentSpan(), nullptr);

  const auto events = capture->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto* outside : {&events[0], &events[2]}) {
    EXPECT_EQ(outside->Find(kSpanIdProperty), nullptr);
    EXPECT_EQ(outside->Find(kTraceIdProperty), nullptr);
    EXPECT_EQ(outside->Find(kParentIdProperty), nullptr);
  }
  EXPECT_TRUE(std::regex_match(traceId, kTraceHex)) << traceId;
  EXPECT_TRUE(std::regex_match(spanId, kSpanHex)) << spanId;
  EXPECT_EQ(Text(events[1], kTraceIdProperty), traceId);
  EXPECT_EQ(Text(events[1], kSpanIdProperty), spanId);
  EXPECT_EQ(Text(events[1], kParentIdProperty), kNoParent) << "a root span has no parent";
}

TEST_F(TracingTest, NestedScopesShareTheTraceNameTheirParentAndRestoreTheOuterSpan) {
  ScopedCapture capture;
  SpanScope outer("outer");
  {
    SpanScope inner("inner");
    EXPECT_EQ(inner.Get().traceId, outer.Get().traceId);
    EXPECT_NE(inner.Get().spanId, outer.Get().spanId);
    EXPECT_TRUE(inner.Get().HasParent());
    Logger("X").Information("inner");
  }
  EXPECT_FALSE(outer.Get().HasParent());
  EXPECT_EQ(CurrentSpan(), &outer.Get());
  Logger("X").Information("outer again");

  const auto events = capture->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Text(events[0], kParentIdProperty), ToHex(outer.Get().spanId));
  EXPECT_EQ(Text(events[0], kTraceIdProperty), ToHex(outer.Get().traceId));
  EXPECT_EQ(Text(events[1], kSpanIdProperty), ToHex(outer.Get().spanId));
}

TEST_F(TracingTest, PropertiesTheEventAlreadyHasAreKept) {
  ScopedCapture capture;
  SpanScope scope("work");
  Logger("X").Information("Forwarded {SpanId} of {TraceId}", std::string("mine"),
                          std::string("theirs"));
  const auto events = capture->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0], kSpanIdProperty), "mine");
  EXPECT_EQ(Text(events[0], kTraceIdProperty), "theirs");
  // The message supplied the other two ids but no parent id, so that one still comes from the
  // span.
  EXPECT_EQ(Text(events[0], kParentIdProperty), kNoParent);
  // Find alone would not show a second SpanId added beside the first, so the entries are counted.
  int spanIds = 0;
  for (const auto& p : events[0].properties) spanIds += p.name == kSpanIdProperty ? 1 : 0;
  EXPECT_EQ(spanIds, 1);
}

TEST_F(TracingTest, ThreadsDoNotSeeEachOthersSpans) {
  SpanScope mine("main");
  // Starts non-null, so the null expected below can only come from the worker's own CurrentSpan
  // call.
  const Span* seenByOther = &mine.Get();
  std::string otherTrace;
  std::thread other([&] {
    seenByOther = CurrentSpan();
    SpanScope theirs("worker");
    otherTrace = ToHex(theirs.Get().traceId);
  });
  // The join must come before the checks below: it orders them after the worker's writes to both
  // captured variables.
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_NE(otherTrace, ToHex(mine.Get().traceId))
      << "a span on another thread starts its own trace";
  EXPECT_EQ(CurrentSpan(), &mine.Get());
}

TEST_F(TracingTest, IdsDoNotRepeat) {
  std::set<std::string> traces;
  std::set<std::string> spans;
  constexpr int kSpans = 1000;
  for (int i = 0; i < kSpans; ++i) {
    SpanScope scope("s");
    traces.insert(ToHex(scope.Get().traceId));
    spans.insert(ToHex(scope.Get().spanId));
  }
  // A set drops duplicates, so 1000 entries after 1000 inserts mean that no id came twice.
  EXPECT_EQ(traces.size(), static_cast<std::size_t>(kSpans));
  EXPECT_EQ(spans.size(), static_cast<std::size_t>(kSpans));
}

TEST_F(TracingTest, ListenersSeeEndedSpansWithTheirRecordedExceptionUntilTheyLeave) {
  std::vector<Span> ended;
  {
    SpanListenerScope listener([&](const Span& s) { ended.push_back(s); });
    {
      SpanScope ok("ok");
      ok.Get().SetAttribute("k", "1");
      ok.Get().SetAttribute("k", "2");
    }
    try {
      SpanScope failing("failing");
      try {
        throw std::runtime_error("refused");
      } catch (const std::exception& e) {
        failing.RecordException(e);
        // Rethrown so that the scope ends by unwinding, after the exception was recorded on it;
        // the outer catch then stops it.
        throw;
      }
    } catch (const std::runtime_error&) {
    }
  }
  { SpanScope unseen("unseen"); }
  // Two, not three: the listener's scope had closed before the last span was opened.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].name, "ok");
  EXPECT_EQ(ended[0].status, SpanStatus::Unset);
  // Setting the same key twice leaves one entry, with the later value.
  EXPECT_EQ(ended[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"k", "2"}}));
  EXPECT_EQ(ended[1].name, "failing");
  EXPECT_EQ(ended[1].status, SpanStatus::Error);
  ASSERT_TRUE(ended[1].exception);
  EXPECT_NE(ended[1].exception->find("refused"), std::string::npos);
}
