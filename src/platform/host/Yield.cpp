/*
 * Suspends a coroutine and resumes it through its own executor's queue; post, unlike dispatch,
 * never continues inline.
 */
#include "platform/host/Yield.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::host {

boost::asio::awaitable<void> YieldOnce() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace platform::host
