#include "platform/transport/socket/DatagramSender.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::transport {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// How long a side spins on the other's counter before it sleeps: a few batches' send time,
// so that the thread stays awake through one flush's hand-overs and the owner through the
// oldest batch's send, without a sleep and a wake-up call for each.
constexpr auto kSpin = std::chrono::microseconds(50);
// Pauses between two looks at the clock while spinning.
constexpr int kPausesPerClockRead = 32;

// Sleeps while `word` still holds `seen` (or until a spurious wake-up, or for `limit` at most
// when one is given).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
               const timespec* limit = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, limit,
            nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until `done()` holds or kSpin has passed; true when it holds. Never yields the core.
template <typename Done>
bool SpinUntil(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (done()) return true;
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

}  // namespace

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
  stop_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  FutexWakeOne(wake_);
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
  published_.store(handed_, std::memory_order_seq_cst);
  // The thread reads the word, sets threadSleeps_, looks at published_ a last time and sleeps
  // only while the word is unchanged: either it sees this batch or this sees the flag.
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (threadSleeps_.load(std::memory_order_seq_cst)) FutexWakeOne(wake_);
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

bool DatagramSender::WaitForRoom(std::chrono::microseconds limit) {
  if (HasRoom()) return true;
  // Room once the handed batches in flight are at most kSlots - kReserveSlots - 1.
  WaitSent(handed_ + kReserveSlots + 1 - kSlots, std::chrono::steady_clock::now() + limit);
  return HasRoom();
}

bool DatagramSender::WaitSent(std::uint64_t count,
                              std::optional<std::chrono::steady_clock::time_point> until) {
  const auto arrived = [&] { return Sent() >= count; };
  while (!SpinUntil(arrived)) {
    timespec left{};
    if (until) {
      const auto rest = *until - std::chrono::steady_clock::now();
      if (rest <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    const std::uint32_t word = sentWord_.load(std::memory_order_seq_cst);
    ownerSleeps_.store(true, std::memory_order_seq_cst);
    // Either this sees the batch sent, or the thread sees the flag and wakes this (seq_cst on
    // both sides); a batch sent after `word` was read changes the word, so the wait returns.
    if (sent_.load(std::memory_order_seq_cst) < count) {
      FutexWait(sentWord_, word, until ? &left : nullptr);
    }
    ownerSleeps_.store(false, std::memory_order_relaxed);
  }
  return true;
}

void DatagramSender::Loop() {
  std::uint64_t next = 0;
  const auto handed = [&] {
    return published_.load(std::memory_order_acquire) != next ||
           stop_.load(std::memory_order_acquire);
  };
  for (;;) {
    const std::uint64_t published = published_.load(std::memory_order_acquire);
    if (next == published) {
      // The owner drains before it stops, so nothing handed is left behind here.
      if (stop_.load(std::memory_order_acquire)) return;
      if (SpinUntil(handed)) continue;
      const std::uint32_t wake = wake_.load(std::memory_order_seq_cst);
      threadSleeps_.store(true, std::memory_order_seq_cst);
      if (published_.load(std::memory_order_seq_cst) == next &&
          !stop_.load(std::memory_order_seq_cst)) {
        FutexWait(wake_, wake);
      }
      threadSleeps_.store(false, std::memory_order_relaxed);
      continue;
    }
    for (; next < published; ++next) {
      Slot& slot = slots_[next % kSlots];
      slot.batch->Send(slot.fd, slot.failures);
      // Each batch goes back as soon as it has left, so the owner may reuse its slot.
      sent_.store(next + 1, std::memory_order_seq_cst);
      sentWord_.fetch_add(1, std::memory_order_seq_cst);
      if (ownerSleeps_.load(std::memory_order_seq_cst)) FutexWakeOne(sentWord_);
    }
  }
}

}  // namespace platform::transport
