/*
 * Runs a callback at a fixed period on a SingleThreadContext's thread by arming one asio timer
 * again after each tick. Start gets the first Arm onto that thread, the finished wait leads to
 * Fire, and Fire runs the tick before it arms the next deadline, so ticks never overlap. The
 * cancelled flag carries a Cancel across threads; the timer's own cancel only ends a pending wait
 * early.
 */
#include "platform/host/PeriodicTimer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <stdexcept>

#include "platform/logging/Logger.h"

namespace platform::host {
namespace {

const platform::logging::Logger& Log() {
  static const platform::logging::Logger log("platform.host.PeriodicTimer");
  return log;
}

}  // namespace

std::chrono::steady_clock::time_point NextTickDeadline(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds period) {
  // With a period of 10 ms and a tick due at 100, finishing at 104 gives 110, which keeps the
  // original grid. Finishing at 125 gives 135, since 110 has passed, and the grid moves.
  const auto next = due + period;
  return next > now ? next : now + period;
}

// Lives as long as a wait is pending, so a handler never outlives it; the
// asio timer itself is touched only on the context's thread.
struct PeriodicTimer::State : std::enable_shared_from_this<State> {
  State(SingleThreadContext& c, std::chrono::nanoseconds p, std::function<void()> t)
      : context(c), timer(c.IoContext()), period(p), tick(std::move(t)) {}

  void Arm(std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), deadline](const boost::system::error_code& ec) {
      self->Fire(ec, deadline);
    });
  }

  void Fire(const boost::system::error_code& ec, std::chrono::steady_clock::time_point due) {
    // Both checks are needed: a wait that had already expired when the timer was cancelled still
    // arrives without an error, and only the flag stops it.
    if (ec || cancelled.load(std::memory_order_acquire)) return;
    try {
      tick();
    } catch (const std::exception& e) {
      Log().Error(e, "Periodic tick on {Thread} failed", context.Name());
    } catch (...) {
      Log().Error("Periodic tick on {Thread} failed", context.Name());
    }
    // The tick may have called Cancel itself. No wait is pending at that moment for the timer to
    // cancel, so without this check Arm would start a new one.
    if (cancelled.load(std::memory_order_acquire)) return;
    Arm(NextTickDeadline(due, std::chrono::steady_clock::now(), period));
  }

  SingleThreadContext& context;
  boost::asio::steady_timer timer;
  const std::chrono::nanoseconds period;
  const std::function<void()> tick;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
};

PeriodicTimer::PeriodicTimer(SingleThreadContext& context, std::chrono::nanoseconds period,
                             std::function<void()> tick)
    : state_(std::make_shared<State>(context, period, std::move(tick))) {
  // With a zero period a late tick's next deadline would be `now` itself, and the timer would fire
  // without pause.
  if (period <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("PeriodicTimer needs a positive period");
  }
}

PeriodicTimer::~PeriodicTimer() { Cancel(); }

void PeriodicTimer::Start() {
  // The exchange lets only one of several concurrent callers through. The flag is never reset, so
  // a cancelled timer cannot be started again.
  if (state_->started.exchange(true)) throw std::logic_error("PeriodicTimer started twice");
  auto arm = [state = state_] {
    // A Cancel can arrive between the Post below and this running.
    if (state->cancelled.load(std::memory_order_acquire)) return;
    state->Arm(std::chrono::steady_clock::now() + state->period);
  };
  if (state_->context.IsOwnerThread()) {
    arm();
  } else {
    state_->context.Post(std::move(arm));
  }
}

void PeriodicTimer::Cancel() {
  // Set before the cancel is posted, so a tick that comes up first already sees it. When the
  // context isn't running nothing is posted, and the flag alone stops an arm still queued.
  state_->cancelled.store(true, std::memory_order_release);
  auto cancel = [state = state_] { state->timer.cancel(); };
  if (state_->context.IsOwnerThread()) {
    cancel();
  } else if (state_->context.IsRunning()) {
    state_->context.Post(std::move(cancel));
  }
}

}  // namespace platform::host
