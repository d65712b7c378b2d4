#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/logging/LogChannel.h"
#include "relay/logging/LogEntry.h"

namespace relay {

inline constexpr std::size_t kLogBufferCapacity = 1000;
// In UTF-16 code units, the unit in which the admin panel counts characters.
inline constexpr std::size_t kMaxLogTextLength = 8192;
inline constexpr std::string_view kTruncationMarker = "\xE2\x80\xA6 [truncated]";
// An event carrying this property is for the console only (a secret the
// operator must read there); the buffer, which is served over HTTP, skips it.
inline constexpr std::string_view kConsoleOnlyProperty = "ConsoleOnly";

// The last kLogBufferCapacity entries of the log and the live subscribers of
// the admin panel's terminal; a sink of the logging pipeline.
//
// Emit runs on every logging thread and never waits for a reader's work:
// each call claims its index with one atomic add and publishes an immutable
// entry into its slot by swapping a pointer. The per-slot lock guards only
// that pointer (a history read holds it for one pointer copy, never while it
// copies an entry), so a history read never sees a half-written entry. Slots
// remember the index they were written for, so a history read skips a slot
// that a faster writer has already reused. The subscriber list is
// copy-on-write behind the same kind of pointer lock.
class AdminPanelLogBuffer : public platform::logging::ISink {
 public:
  AdminPanelLogBuffer();
  ~AdminPanelLogBuffer() override;

  void Emit(const platform::logging::LogEvent& event) override;

  // The stored entries still in the ring, oldest first.
  std::vector<LogEntry> GetHistory() const;
  // The same entries without copying them: readers that serve many clients
  // at once share the stored entries (and their wire text) instead of one
  // copy each.
  std::vector<std::shared_ptr<const SharedLogEntry>> GetHistoryShared() const;

  // A new channel receiving every entry emitted from now on, and its id.
  std::pair<std::shared_ptr<LogChannel>, platform::io::Guid> Subscribe();
  // Completes the channel of `id` (its reader drains what is queued, then
  // sees the end). An unknown id does nothing.
  void Unsubscribe(const platform::io::Guid& id);
  // Forgets the stored entries; subscribers are not touched.
  void Clear();

  // Entries stored since creation or the last Clear.
  std::int64_t Written() const;
  std::size_t SubscriberCount() const;

  // Visible for tests.
  static std::string ShortLevel(platform::logging::Level level);
  static std::string Truncate(std::string text);
  static LogEntry ToEntry(const platform::logging::LogEvent& event);

 private:
  struct Stored {
    std::int64_t index;
    std::shared_ptr<const SharedLogEntry> entry;
  };
  struct Subscriber {
    platform::io::Guid id;
    std::shared_ptr<LogChannel> channel;
  };
  using SubscriberList = std::vector<Subscriber>;

  void Store(std::int64_t index, std::shared_ptr<const Stored> stored);
  void RemoveCompleted();

  struct Slot {
    mutable std::mutex mutex;  // guards `stored`; held only to copy or swap it
    std::shared_ptr<const Stored> stored;
  };
  std::shared_ptr<const Stored> Load(std::int64_t index) const;
  std::shared_ptr<const SubscriberList> LoadSubscribers() const;
  void PublishSubscribers(std::shared_ptr<const SubscriberList> next);

  std::vector<Slot> slots_;
  // Absolute count of entries ever claimed; Clear moves `cleared_` up to it
  // instead of resetting, so an Emit racing a Clear can not be lost in a
  // reset slot.
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> cleared_{0};
  std::mutex subscribersWrite_;         // serialises changes of subscribers_
  mutable std::mutex subscribersRead_;  // guards the pointer subscribers_ only
  std::shared_ptr<const SubscriberList> subscribers_;
};

}  // namespace relay
