#include "platform/transport/DatagramSender.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <system_error>

namespace platform::transport {

DatagramSender::DatagramSender(std::size_t batchCapacity) : slots_(kSlots) {
  for (auto& slot : slots_) {
    slot.batch = std::make_unique<SendBatch>(batchCapacity);
    slot.failures.reserve(batchCapacity);
  }
}

DatagramSender::~DatagramSender() { Stop(); }

bool DatagramSender::Start(std::string& error) {
  if (thread_.joinable()) return true;
  stop_.store(false, std::memory_order_relaxed);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    error = std::string("send thread: ") + e.what();
    return false;
  }
  // A name that shows in the process's thread list (15 characters at most).
  ::pthread_setname_np(thread_.native_handle(), "net-send");
  // Woken by every hand-over, the thread would otherwise preempt the owner on the owner's own
  // core (the scheduler favours a thread that slept), and the two would take turns on one
  // core. A batch thread never preempts on waking: it runs where a core is free. Needs no
  // privilege; where it is refused the thread runs as any other.
  sched_param batch{};
  batch.sched_priority = 0;
  ::pthread_setschedparam(thread_.native_handle(), SCHED_BATCH, &batch);
  return true;
}

void DatagramSender::Stop() {
  if (!thread_.joinable()) return;
  Drain();
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
  Reclaim(&pendingFailures_);
}

void DatagramSender::Hand(std::unique_ptr<SendBatch>& batch, int fd) {
  if (handed_ - reclaimed_ >= kSlots) {
    // Every slot is in flight: the oldest must leave before its slot takes this batch.
    if (Sent() <= reclaimed_) {
      fullWaits_++;
      WaitSent(reclaimed_ + 1);
    }
    Reclaim(&pendingFailures_);
  }
  Slot& slot = slots_[handed_ % kSlots];
  // The slot's batch was sent (emptied) and its failures taken: it is the one given back.
  slot.batch.swap(batch);
  slot.fd = fd;
  slot.failures.clear();
  ++handed_;
  published_.store(handed_, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

void DatagramSender::TakeFailures(std::vector<SendBatch::Failure>& failures) {
  failures.insert(failures.end(), pendingFailures_.begin(), pendingFailures_.end());
  pendingFailures_.clear();
  Reclaim(&failures);
}

void DatagramSender::Drain() {
  if (!thread_.joinable()) return;
  WaitSent(handed_);
}

void DatagramSender::Reclaim(std::vector<SendBatch::Failure>* failures) {
  const std::uint64_t sent = Sent();
  for (; reclaimed_ < sent; ++reclaimed_) {
    Slot& slot = slots_[reclaimed_ % kSlots];
    if (failures != nullptr) {
      failures->insert(failures->end(), slot.failures.begin(), slot.failures.end());
    }
    slot.failures.clear();
  }
}

void DatagramSender::WaitSent(std::uint64_t count) {
  for (std::uint64_t sent = Sent(); sent < count; sent = Sent()) {
    sent_.wait(sent, std::memory_order_acquire);
  }
}

void DatagramSender::Loop() {
  std::uint64_t next = 0;
  for (;;) {
    const std::uint32_t wake = wake_.load(std::memory_order_acquire);
    const std::uint64_t published = published_.load(std::memory_order_acquire);
    if (next == published) {
      // The owner drains before it stops, so nothing handed is left behind here.
      if (stop_.load(std::memory_order_acquire)) return;
      wake_.wait(wake, std::memory_order_acquire);
      continue;
    }
    for (; next < published; ++next) {
      Slot& slot = slots_[next % kSlots];
      slot.batch->Send(slot.fd, slot.failures);
      // Each batch goes back as soon as it has left, so the owner may reuse its slot.
      sent_.store(next + 1, std::memory_order_release);
      sent_.notify_one();
    }
  }
}

}  // namespace platform::transport
