#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "relay/logging/LogEntry.h"

namespace relay {

inline constexpr std::size_t kSubscriberChannelCapacity = 1024;

// An entry as the buffer hands it to every subscriber: one copy for all of
// them, and its wire text made once, by the first reader that asks for it,
// then shared by the others (the logging thread never formats for readers).
class SharedLogEntry {
 public:
  explicit SharedLogEntry(LogEntry entry) : entry_(std::move(entry)) {}

  const LogEntry& Entry() const { return entry_; }
  // The text `format` makes of the entry; every caller must pass the same
  // format (one kind of reader formats the entries of a buffer).
  template <class Format>
  const std::string& Text(Format&& format) const {
    std::call_once(formatted_, [&] { text_ = format(entry_); });
    return text_;
  }

 private:
  const LogEntry entry_;
  mutable std::once_flag formatted_;
  mutable std::string text_;
};

// A bounded queue of log entries with one reader and any number of writers.
// When full, a write drops the oldest queued entry; a write never waits for
// the reader (the lock is held only for the push or pop of one entry, never
// while the reader waits). Once completed, writes are refused and the reader
// gets what is still queued, then the end.
class LogChannel {
 public:
  explicit LogChannel(std::size_t capacity = kSubscriberChannelCapacity);

  // False when the channel is completed.
  bool TryWrite(LogEntry entry);
  bool TryWrite(std::shared_ptr<const SharedLogEntry> entry);
  // No further writes; wakes a waiting reader. Idempotent.
  void Complete();
  bool IsCompleted() const;

  enum class ReadStatus {
    Entry,      // `entry` holds the next entry
    Timeout,    // the deadline passed with nothing queued
    Cancelled,  // the stop token was stopped with nothing queued
    Completed,  // completed and drained: no entry will ever come
  };
  struct ReadResult {
    ReadStatus status;
    std::optional<LogEntry> entry;
  };

  // The next entry without waiting.
  std::optional<LogEntry> TryRead();
  // The same without copying it: null when nothing is queued.
  std::shared_ptr<const SharedLogEntry> TryReadShared();
  // Waits for the next entry until `deadline` or until `stop` is stopped.
  // Queued entries are handed out before completion or cancellation is
  // reported.
  ReadResult Read(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  // Called (outside the lock, on the writer's thread) after each accepted
  // write and at completion: lets an event loop wake up and TryRead instead
  // of blocking a thread in Read. Must be cheap and must not log.
  void SetOnAvailable(std::function<void()> callback);

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards queue_, completed_, onAvailable_
  std::condition_variable available_;
  std::deque<std::shared_ptr<const SharedLogEntry>> queue_;
  bool completed_ = false;
  std::shared_ptr<std::function<void()>> onAvailable_;
};

}  // namespace relay
