#include "relay/logging/AdminPanelLogBuffer.h"

#include <algorithm>

namespace relay {

using platform::logging::Level;
using platform::logging::LogEvent;

AdminPanelLogBuffer::AdminPanelLogBuffer()
    : slots_(kLogBufferCapacity), subscribers_(std::make_shared<const SubscriberList>()) {}

AdminPanelLogBuffer::~AdminPanelLogBuffer() {
  // Readers still attached see the end instead of waiting forever.
  for (const auto& s : *LoadSubscribers()) s.channel->Complete();
}

std::string AdminPanelLogBuffer::ShortLevel(Level level) {
  switch (level) {
    case Level::Verbose:
    case Level::Debug:
      return "DBG";
    case Level::Information:
      return "INF";
    case Level::Warning:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
  }
  return "INF";
}

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The limit counts UTF-16 code units, as the admin panel does: one per code
// point below U+10000, two above. The cut always falls between whole code
// points, so a character that would straddle the limit is left out entirely.
std::string AdminPanelLogBuffer::Truncate(std::string text) {
  if (text.size() <= kMaxLogTextLength) return text;  // every unit takes at least one byte
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::size_t width = 1;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      width = 2;
    }
    if (length > 1) {
      bool whole = i + length <= text.size();
      for (std::size_t k = 1; whole && k < length; ++k) {
        whole = IsContinuation(static_cast<unsigned char>(text[i + k]));
      }
      if (!whole) {
        // A broken sequence counts as one replacement character per byte.
        length = 1;
        width = 1;
      }
    }
    if (units + width > kMaxLogTextLength) {
      text.resize(i);
      text += kTruncationMarker;
      return text;
    }
    units += width;
    i += length;
  }
  return text;
}

LogEntry AdminPanelLogBuffer::ToEntry(const LogEvent& event) {
  LogEntry entry;
  entry.Timestamp = event.timestamp;
  entry.UtcOffsetMinutes = LocalUtcOffsetMinutes(event.timestamp);
  entry.Level = ShortLevel(event.level);
  entry.Message = Truncate(event.Render(true));
  if (event.exception) entry.Exception = Truncate(*event.exception);
  if (const auto* context = event.Find("SourceContext")) {
    std::string text = platform::logging::ValueText(*context, true);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) {
      text.clear();
    } else {
      text = text.substr(first, text.find_last_not_of('"') - first + 1);
    }
    entry.SourceContext = std::move(text);
  }
  return entry;
}

void AdminPanelLogBuffer::Emit(const LogEvent& event) {
  if (event.Find(kConsoleOnlyProperty) != nullptr) return;
  // One entry for the ring and every subscriber; each subscriber costs one
  // queue push of a pointer here.
  auto entry = std::make_shared<const SharedLogEntry>(ToEntry(event));
  const std::int64_t index = total_.fetch_add(1, std::memory_order_acq_rel);
  Store(index, std::make_shared<const Stored>(Stored{index, entry}));

  bool refused = false;
  const auto subscribers = LoadSubscribers();
  for (const auto& s : *subscribers) {
    if (!s.channel->TryWrite(entry)) refused = true;
  }
  if (refused) RemoveCompleted();
}

void AdminPanelLogBuffer::Store(std::int64_t index, std::shared_ptr<const Stored> stored) {
  auto& slot = slots_[static_cast<std::size_t>(index) % kLogBufferCapacity];
  {
    std::lock_guard lock(slot.mutex);
    // A writer that claimed a later lap of this slot may already be done; the
    // older entry is then out of the window anyway and is dropped.
    if (slot.stored && slot.stored->index > index) return;
    slot.stored.swap(stored);
  }
  // `stored` now holds the previous entry, freed here outside the lock.
}

std::shared_ptr<const AdminPanelLogBuffer::Stored> AdminPanelLogBuffer::Load(
    std::int64_t index) const {
  const auto& slot = slots_[static_cast<std::size_t>(index) % kLogBufferCapacity];
  std::lock_guard lock(slot.mutex);
  return slot.stored;
}

std::shared_ptr<const AdminPanelLogBuffer::SubscriberList> AdminPanelLogBuffer::LoadSubscribers()
    const {
  std::lock_guard lock(subscribersRead_);
  return subscribers_;
}

void AdminPanelLogBuffer::PublishSubscribers(std::shared_ptr<const SubscriberList> next) {
  {
    std::lock_guard lock(subscribersRead_);
    subscribers_.swap(next);
  }
}

std::vector<LogEntry> AdminPanelLogBuffer::GetHistory() const {
  // `cleared_` first: it never passes `total_`, so n >= cleared here.
  const std::int64_t cleared = cleared_.load(std::memory_order_acquire);
  const std::int64_t n = total_.load(std::memory_order_acquire);
  const std::int64_t count = n - cleared;
  if (count <= 0) return {};
  const std::int64_t k = std::min<std::int64_t>(count, kLogBufferCapacity);
  std::vector<LogEntry> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t index = n - k; index < n; ++index) {
    const auto stored = Load(index);
    // Skips a slot still being written for this index or already reused.
    if (stored && stored->index == index) out.push_back(stored->entry->Entry());
  }
  return out;
}

std::vector<std::shared_ptr<const SharedLogEntry>> AdminPanelLogBuffer::GetHistoryShared() const {
  const std::int64_t cleared = cleared_.load(std::memory_order_acquire);
  const std::int64_t n = total_.load(std::memory_order_acquire);
  const std::int64_t count = n - cleared;
  if (count <= 0) return {};
  const std::int64_t k = std::min<std::int64_t>(count, kLogBufferCapacity);
  std::vector<std::shared_ptr<const SharedLogEntry>> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t index = n - k; index < n; ++index) {
    const auto stored = Load(index);
    if (stored && stored->index == index) out.push_back(stored->entry);
  }
  return out;
}

std::pair<std::shared_ptr<LogChannel>, platform::io::Guid> AdminPanelLogBuffer::Subscribe() {
  Subscriber s{platform::io::Guid::NewGuid(),
               std::make_shared<LogChannel>(kSubscriberChannelCapacity)};
  auto result = std::make_pair(s.channel, s.id);
  std::lock_guard lock(subscribersWrite_);
  auto next = std::make_shared<SubscriberList>(*LoadSubscribers());
  next->push_back(std::move(s));
  PublishSubscribers(std::move(next));
  return result;
}

void AdminPanelLogBuffer::Unsubscribe(const platform::io::Guid& id) {
  std::lock_guard lock(subscribersWrite_);
  const auto current = LoadSubscribers();
  const auto it = std::find_if(current->begin(), current->end(),
                               [&](const Subscriber& s) { return s.id == id; });
  if (it == current->end()) return;
  it->channel->Complete();
  auto next = std::make_shared<SubscriberList>();
  next->reserve(current->size() - 1);
  for (const auto& s : *current) {
    if (s.id != id) next->push_back(s);
  }
  PublishSubscribers(std::move(next));
}

void AdminPanelLogBuffer::RemoveCompleted() {
  // Emit never waits: when a Subscribe or Unsubscribe holds the lock, the
  // completed channel is removed at a later entry.
  std::unique_lock lock(subscribersWrite_, std::try_to_lock);
  if (!lock) return;
  const auto current = LoadSubscribers();
  auto next = std::make_shared<SubscriberList>();
  for (const auto& s : *current) {
    if (!s.channel->IsCompleted()) next->push_back(s);
  }
  if (next->size() != current->size()) PublishSubscribers(std::move(next));
}

void AdminPanelLogBuffer::Clear() {
  const std::int64_t n = total_.load(std::memory_order_acquire);
  std::int64_t cleared = cleared_.load(std::memory_order_acquire);
  while (cleared < n && !cleared_.compare_exchange_weak(cleared, n)) {
  }
  // Release the memory of the forgotten entries; a slot already holding a
  // newer entry is left alone.
  for (auto& slot : slots_) {
    std::shared_ptr<const Stored> forgotten;
    std::lock_guard lock(slot.mutex);
    if (slot.stored && slot.stored->index < n) forgotten.swap(slot.stored);
  }
}

std::int64_t AdminPanelLogBuffer::Written() const {
  return std::max<std::int64_t>(0, total_.load() - cleared_.load());
}

std::size_t AdminPanelLogBuffer::SubscriberCount() const { return LoadSubscribers()->size(); }

}  // namespace relay
