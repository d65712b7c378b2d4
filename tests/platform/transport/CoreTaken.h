#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace transport_test {

// Takes one thread's core away while it lives: pins the thread to a core together with a
// spinning thread of normal policy and gives it the idle policy, under which it runs only
// when that core has nothing else to do (a few slices a second beside the spinner). The
// destructor gives the thread back its policy and cores and ends the spinner.
class CoreTaken {
 public:
  explicit CoreTaken(pid_t victim) : victim_(victim) {
    if (::sched_getaffinity(victim_, sizeof(cores_), &cores_) != 0) return;
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &cores_)) core = c;
    }
    if (core < 0) return;
    policy_ = ::sched_getscheduler(victim_);
    if (policy_ < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    std::atomic<int> ready{0};
    spinner_ = std::thread([this, one, &ready] {
      ::sched_setaffinity(0, sizeof(one), &one);
      ready = 1;
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    while (ready.load() == 0) std::this_thread::yield();
    sched_param idle{};
    ok_ = ::sched_setaffinity(victim_, sizeof(one), &one) == 0 &&
          ::sched_setscheduler(victim_, SCHED_IDLE, &idle) == 0;
  }
  ~CoreTaken() {
    stop_ = true;
    if (spinner_.joinable()) spinner_.join();
    Restore();
  }
  CoreTaken(const CoreTaken&) = delete;
  CoreTaken& operator=(const CoreTaken&) = delete;

  bool Ok() const { return ok_; }
  // Gives the thread its policy and cores back; whether that was allowed.
  bool Restore() {
    if (restored_ || policy_ < 0) return restored_;
    stop_ = true;
    sched_param normal{};
    restored_ = ::sched_setscheduler(victim_, policy_, &normal) == 0 &&
                ::sched_setaffinity(victim_, sizeof(cores_), &cores_) == 0;
    return restored_;
  }

 private:
  pid_t victim_;
  cpu_set_t cores_{};
  int policy_ = -1;
  bool ok_ = false;
  bool restored_ = false;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// Whether this process may move a thread out of the idle policy again (it needs the right to
// raise a priority, which an unprivileged process without a nice limit lacks).
inline bool CanLeaveIdlePolicy() {
  bool can = false;
  std::thread probe([&] {
    sched_param p{};
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    can = ::sched_setscheduler(self, SCHED_IDLE, &p) == 0 &&
          ::sched_setscheduler(self, SCHED_OTHER, &p) == 0;
  });
  probe.join();
  return can;
}

}  // namespace transport_test
