#pragma once

// A connection's one timer; not a public header of this layer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace platform::http::detail {

// Arming sets a deadline and what happens at it; disarming forgets them. The
// wait under way moves only to an earlier deadline, and one that wakes before
// its deadline waits on: a connection arms and disarms a few times a request,
// and every move of a wait takes the reactor's lock that all of the server's
// threads share.
class SessionTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionTimer(const boost::asio::any_io_executor& executor);

  // The wait under way holds `owner` (the connection that owns this timer).
  void HoldWhileWaiting(std::weak_ptr<void> owner);
  void Arm(Clock::time_point at, std::function<void()> onExpiry);
  void Disarm();
  // For good, when the connection closes: the wait lets go of it at once,
  // and nothing armed since fires.
  void Stop();

 private:
  void WaitUntil(Clock::time_point at);
  void OnWait(const boost::system::error_code& ec, std::uint64_t stamp);

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> onExpiry_;
  Clock::time_point deadline_{};
  // The wait under way, if any; each is stamped so that one moved or stopped
  // since does nothing when it completes.
  bool waiting_ = false;
  Clock::time_point waitUntil_{};
  std::uint64_t waitStamp_ = 0;
  bool stopped_ = false;
};

}  // namespace platform::http::detail
