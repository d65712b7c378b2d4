/*
 * Serves a connection's successive deadlines with few waits of one timer. Arm records the deadline
 * and starts a wait if none ends early enough; OnWait then fires, waits on or does nothing.
 * Nothing here locks, so calls and completions must share a thread.
 */
#include "platform/http/HttpSessionTimer.h"

#include <stdexcept>
#include <utility>

namespace platform::http::detail {

SessionTimer::SessionTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

void SessionTimer::HoldWhileWaiting(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

void SessionTimer::Arm(Clock::time_point at, std::function<void()> onExpiry) {
  deadline_ = at;
  onExpiry_ = std::move(onExpiry);
  // Armed for 30 s, disarmed, then armed for 45 s, the wait still ends at 30, finds that too early
  // and waits on to 45.
  if (!waiting_ || at < waitUntil_) WaitUntil(at);
}

void SessionTimer::Disarm() { onExpiry_ = nullptr; }

void SessionTimer::Stop() {
  stopped_ = true;
  Disarm();
  waiting_ = false;
  // Cancelling cannot recall a completion already queued; the changed stamp makes it do nothing.
  ++waitStamp_;
  timer_.cancel();
}

void SessionTimer::WaitUntil(Clock::time_point at) {
  auto owner = owner_.lock();
  if (!owner) throw std::logic_error("a connection's timer was armed without its connection");
  const auto stamp = ++waitStamp_;
  waiting_ = true;
  waitUntil_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, owner = std::move(owner), stamp](const boost::system::error_code& ec) {
    OnWait(ec, stamp);
  });
}

void SessionTimer::OnWait(const boost::system::error_code& ec, std::uint64_t stamp) {
  if (stamp != waitStamp_) return;
  waiting_ = false;
  if (ec || stopped_ || !onExpiry_) return;
  if (Clock::now() < deadline_) return WaitUntil(deadline_);
  // Taken out first, so that the callback may arm the timer again without losing what it sets.
  const auto onExpiry = std::exchange(onExpiry_, nullptr);
  onExpiry();
}

}  // namespace platform::http::detail
