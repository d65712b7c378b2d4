#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace e2e {

// Re-checks `condition` every 20 ms until it holds or `wait` has passed: for state of the
// server that no event announces to the test (what a route reports, what the sign-on
// authority holds). True if it held in time.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace e2e
