#pragma once

#include <boost/asio/awaitable.hpp>

namespace platform::host {

// For coroutines on a SingleThreadContext: lets the handlers already queued
// run before the coroutine continues.
boost::asio::awaitable<void> YieldOnce();

}  // namespace platform::host
