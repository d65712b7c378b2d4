/*
 * Tracks the open span of each thread and stamps its ids on log events. A SpanScope links its span
 * to the thread's current one, becomes current, and on destruction restores the previous span and
 * hands the finished one to the registered listeners. The current span is a thread-local pointer
 * and needs no lock, while the listener list is shared by the process and guarded by a mutex.
 * EnrichWithSpan reads the same pointer, so it has to run on the thread that logs.
 */
#include "platform/logging/Tracing.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "platform/logging/Logger.h"

namespace platform::logging {
namespace {

// Points into a live SpanScope on this thread. Scopes must therefore end on the thread that opened
// them, in reverse order of opening.
thread_local Span* tCurrent = nullptr;

// Ids only have to be unique, not secret; a per-thread generator seeded from
// the system's entropy source keeps span creation free of locks and syscalls.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

template <std::size_t N>
std::array<std::uint8_t, N> RandomId() {
  std::array<std::uint8_t, N> id{};
  // An all-zero id means "none" in the trace-context form, so it is never handed out.
  while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    // Each 64-bit word fills up to eight bytes, lowest byte first, so a 16-byte id takes two
    // words. The inner bound also allows sizes that are not multiples of eight.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = Generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) {
        id[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
      }
    }
  }
  return id;
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    // The high half comes first: byte 0xA3 becomes a3.
    text[2 * i] = kDigits[id[i] >> 4];
    text[2 * i + 1] = kDigits[id[i] & 0x0f];
  }
  return text;
}

struct Listeners {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::function<void(const Span&)>>> entries;
  std::uint64_t nextId = 1;
  // Mirrors entries.size() and is stored under the mutex, so that ending a span with no listeners
  // costs one atomic load and no lock.
  std::atomic<std::size_t> count{0};
};

Listeners& AllListeners() {
  static Listeners listeners;
  return listeners;
}

void NotifyEnded(const Span& span) {
  auto& listeners = AllListeners();
  if (listeners.count.load(std::memory_order_acquire) == 0) return;
  // Listeners run from a copy with the mutex released, so one may open or close a
  // SpanListenerScope without deadlocking.
  std::vector<std::function<void(const Span&)>> copy;
  {
    std::lock_guard lock(listeners.mutex);
    for (const auto& entry : listeners.entries) copy.push_back(entry.second);
  }
  for (const auto& listener : copy) {
    try {
      listener(span);
    } catch (...) {
      // A listener must not turn the end of a span into a failure of the traced work.
    }
  }
}

void AddIfAbsent(LogEvent& event, std::string_view name, std::string value) {
  // A value the log call supplied under the same name is left alone.
  if (event.Find(name) != nullptr) return;
  event.properties.push_back({std::string(name), ScalarText{std::move(value)}});
}

}  // namespace

std::string ToHex(const TraceId& id) { return Hex(id); }
std::string ToHex(const SpanId& id) { return Hex(id); }

bool Span::HasParent() const {
  return std::any_of(parentId.begin(), parentId.end(), [](std::uint8_t b) { return b != 0; });
}

// Replaces the value of an existing key, so keys set through here stay unique. The linear search
// keeps insertion order.
void Span::SetAttribute(std::string key, std::string value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::move(key), std::move(value));
}

const Span* CurrentSpan() { return tCurrent; }

SpanScope::SpanScope(std::string name) : previous_(tCurrent) {
  span_.name = std::move(name);
  if (previous_ != nullptr) {
    span_.traceId = previous_->traceId;
    span_.parentId = previous_->spanId;
  } else {
    span_.traceId = RandomId<16>();
  }
  span_.spanId = RandomId<8>();
  // Set last: if building the name or an id throws, no destructor runs and the thread must not be
  // left pointing at a dead span.
  tCurrent = &span_;
}

SpanScope::~SpanScope() {
  // Restored before the listeners run, so events they log belong to the parent span and not to the
  // one that just ended.
  tCurrent = previous_;
  NotifyEnded(span_);
}

void SpanScope::RecordException(const std::exception& e) {
  span_.status = SpanStatus::Error;
  span_.exception = ExceptionText(e);
}

SpanListenerScope::SpanListenerScope(std::function<void(const Span&)> listener) {
  auto& listeners = AllListeners();
  std::lock_guard lock(listeners.mutex);
  // Ids are handed out in increasing order and identify the entry on removal, because
  // std::function objects cannot be compared with each other.
  id_ = listeners.nextId++;
  listeners.entries.emplace_back(id_, std::move(listener));
  listeners.count.store(listeners.entries.size(), std::memory_order_release);
}

SpanListenerScope::~SpanListenerScope() {
  auto& listeners = AllListeners();
  std::lock_guard lock(listeners.mutex);
  std::erase_if(listeners.entries, [this](const auto& entry) { return entry.first == id_; });
  listeners.count.store(listeners.entries.size(), std::memory_order_release);
}

const std::string* TracingResource::Find(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

void EnrichWithSpan(LogEvent& event) {
  const Span* span = tCurrent;
  if (span == nullptr) return;
  AddIfAbsent(event, kSpanIdProperty, ToHex(span->spanId));
  AddIfAbsent(event, kTraceIdProperty, ToHex(span->traceId));
  // For a root span this writes sixteen zeros; the property is not left out.
  AddIfAbsent(event, kParentIdProperty, ToHex(span->parentId));
}

}  // namespace platform::logging
