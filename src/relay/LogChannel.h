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

#include "relay/LogEntry.h"

namespace relay {

inline constexpr std::size_t kSubscriberChannelCapacity = 1024;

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
  std::deque<LogEntry> queue_;
  bool completed_ = false;
  std::shared_ptr<std::function<void()>> onAvailable_;
};

}  // namespace relay
