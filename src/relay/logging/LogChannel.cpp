#include "relay/logging/LogChannel.h"

#include <stdexcept>

namespace relay {

LogChannel::LogChannel(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("LogChannel needs a capacity above 0");
}

bool LogChannel::TryWrite(LogEntry entry) {
  return TryWrite(std::make_shared<const SharedLogEntry>(std::move(entry)));
}

bool LogChannel::TryWrite(std::shared_ptr<const SharedLogEntry> entry) {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    if (queue_.size() >= capacity_) queue_.pop_front();
    queue_.push_back(std::move(entry));
    notify = onAvailable_;
  }
  available_.notify_one();
  if (notify && *notify) (*notify)();
  return true;
}

void LogChannel::Complete() {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
    notify = onAvailable_;
  }
  available_.notify_all();
  if (notify && *notify) (*notify)();
}

bool LogChannel::IsCompleted() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::optional<LogEntry> LogChannel::TryRead() {
  const auto entry = TryReadShared();
  if (!entry) return std::nullopt;
  return entry->Entry();
}

std::shared_ptr<const SharedLogEntry> LogChannel::TryReadShared() {
  std::shared_ptr<const SharedLogEntry> entry;
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return entry;
  entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

LogChannel::ReadResult LogChannel::Read(std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop) {
  // Wakes the wait when the token is stopped. Taking the lock in the callback
  // makes the wake-up land either before the waiter checks the token or after
  // it has started waiting. Declared before the lock: it may run at once, and
  // its destructor may wait for a callback that needs the lock.
  std::stop_callback onStop(stop, [this] {
    std::lock_guard guard(mutex_);
    available_.notify_all();
  });
  std::unique_lock lock(mutex_);
  available_.wait_until(lock, deadline,
                        [&] { return !queue_.empty() || completed_ || stop.stop_requested(); });
  if (!queue_.empty()) {
    ReadResult result{ReadStatus::Entry, queue_.front()->Entry()};
    queue_.pop_front();
    return result;
  }
  if (completed_) return {ReadStatus::Completed, std::nullopt};
  if (stop.stop_requested()) return {ReadStatus::Cancelled, std::nullopt};
  return {ReadStatus::Timeout, std::nullopt};
}

void LogChannel::SetOnAvailable(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onAvailable_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

std::size_t LogChannel::Size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace relay
