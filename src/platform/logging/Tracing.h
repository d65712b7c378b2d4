#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/logging/LogEvent.h"

namespace platform::logging {

// In-process tracing: spans live on the thread that opens them and only serve
// to tie log events to the operation they were written in. Nothing is exported.

inline constexpr std::string_view kSpanIdProperty = "SpanId";
inline constexpr std::string_view kTraceIdProperty = "TraceId";
inline constexpr std::string_view kParentIdProperty = "ParentId";

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Lowercase hex, two digits per byte (the W3C trace-context form).
std::string ToHex(const TraceId& id);
std::string ToHex(const SpanId& id);

enum class SpanStatus : std::uint8_t { Unset, Ok, Error };

struct Span {
  std::string name;
  TraceId traceId{};
  SpanId spanId{};
  SpanId parentId{};  // all zero for the root of a trace
  SpanStatus status = SpanStatus::Unset;
  std::optional<std::string> exception;  // text of the recorded exception
  std::vector<std::pair<std::string, std::string>> attributes;

  bool HasParent() const;
  void SetAttribute(std::string name, std::string value);
};

// The span open on the calling thread, or nullptr.
const Span* CurrentSpan();

// Opens a span as the child of the current one (or as the root of a new trace)
// and makes it current until the scope ends, when the previous one returns.
class SpanScope {
 public:
  explicit SpanScope(std::string name);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  Span& Get() { return span_; }
  // Marks the span failed and keeps the exception's text on it.
  void RecordException(const std::exception& e);

 private:
  Span span_;
  Span* previous_;
};

// Receives every span of the process as it ends, on the thread that ran it.
// The tracing layer keeps no finished spans itself.
class SpanListenerScope {
 public:
  explicit SpanListenerScope(std::function<void(const Span&)> listener);
  ~SpanListenerScope();
  SpanListenerScope(const SpanListenerScope&) = delete;
  SpanListenerScope& operator=(const SpanListenerScope&) = delete;

 private:
  std::uint64_t id_;
};

// Attributes describing the process that produces the spans.
struct TracingResource {
  std::vector<std::pair<std::string, std::string>> attributes;
  const std::string* Find(std::string_view name) const;
};

// Pipeline enricher: while a span is current, adds "SpanId", "TraceId" and
// "ParentId" (each only when the event has none yet).
void EnrichWithSpan(LogEvent& event);

}  // namespace platform::logging
