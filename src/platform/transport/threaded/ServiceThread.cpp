#include "platform/transport/threaded/ServiceThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform::transport {

ServiceThread::~ServiceThread() {
  Stop();
  host_.SetGate(nullptr);
}

bool ServiceThread::Start() {
  if (thread_.joinable()) return true;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    host_.FailStart(std::string("eventfd: ") + std::strerror(errno));
    return false;
  }
  host_.SetGate(this);
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return true;
}

void ServiceThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0) {
    // The counter cannot overflow here; the stop token is checked after every wait anyway.
  }
  thread_.join();
  threadId_.store(std::thread::id{}, std::memory_order_release);
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void ServiceThread::Wake() {
  if (wakeFd_ < 0) return;
  // A callback on the service thread needs no wake: the pass it runs in flushes.
  if (threadId_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0) {
    // EAGAIN: the counter is saturated, so a wake is already pending.
  }
}

bool ServiceThread::Enter() {
  if (threadId_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
  mutex_.lock();
  return true;
}

void ServiceThread::Leave() {
  host_.SendBatches();
  mutex_.unlock();
}

void ServiceThread::Loop(std::stop_token stop) {
  threadId_.store(std::this_thread::get_id(), std::memory_order_release);
  const std::int64_t period = host_.UpdateIntervalMs();
  bool full = false;
  while (!stop.stop_requested()) {
    std::int64_t timeoutMs = 0;
    {
      std::lock_guard lock(mutex_);
      // The gate lets this thread's own calls through.
      timeoutMs = host_.Service(full) - host_.NowMs();
    }
    timeoutMs = std::clamp<std::int64_t>(timeoutMs, 0, period);
    pollfd fds[3];
    nfds_t count = 0;
    for (const int fd : host_.SocketFds()) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(timeoutMs));
    // A whole period without input or wake: every peer's timers are served, whatever the
    // transport's clock says (tests drive it by hand).
    full = ready == 0;
    if (ready > 0 && (fds[count - 1].revents & POLLIN) != 0) {
      std::uint64_t value = 0;
      if (::read(wakeFd_, &value, sizeof(value)) < 0) {
        // Drained by an earlier read.
      }
    }
  }
}

}  // namespace platform::transport
