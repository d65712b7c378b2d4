/*
 * Lets tests run Agones-facing code without a sidecar and without ending the process. Each fake
 * writes down what it is asked to do, and tests set plain fields beforehand to choose which calls
 * fail. The list fake is reached through the SDK fake, so one object serves both interfaces. Calls
 * may come from background threads, so the records are kept under a mutex or in atomic counters,
 * and a test can sleep until a counter reaches a number.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "relay/agones/IAgonesSdk.h"
#include "relay/agones/ProcessExit.h"
#include "support/WaitFor.h"

namespace relay::agones::testing {

class FakeExit final : public IProcessExit {
 public:
  void Exit(int exitCode) override {
    std::lock_guard lock(mutex);
    codes.push_back(exitCode);
  }
  std::mutex mutex;
  std::vector<int> codes;
};

class FakeBeta final : public IAgonesBetaSDK {
 public:
  void AppendListValueAsync(const std::string& key, const std::string& value) override {
    Record("append " + key + " " + value);
  }
  void DeleteListValueAsync(const std::string& key, const std::string& value) override {
    Record("delete " + key + " " + value);
    // The call is already recorded when this throws, so a failed delete still shows up in `calls`.
    if (failDelete)
      throw AgonesSdkError({StatusCode::CANCELLED, ""}, "List '" + key + "' not found");
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  bool failDelete = false;
};

// Scripted readiness and health; counts shutdowns.
class FakeSdk final : public IAgonesSDK {
 public:
  GrpcStatus ReadyAsync() override {
    std::lock_guard lock(mutex);
    ++readyCalls;
    // Each call uses up one entry, and an empty script means OK. With {14, -1}, the first call
    // returns code 14, the second throws and the third returns OK.
    if (!readyScript.empty()) {
      auto next = readyScript.front();
      readyScript.pop_front();
      if (next < 0) throw std::runtime_error("sidecar unreachable");
      return {static_cast<StatusCode>(next), ""};
    }
    return {StatusCode::OK, ""};
  }
  GrpcStatus HealthAsync() override {
    const int n = ++healthCalls;
    changed.notify_all();
    // Every call from the given number on throws, and 0 turns this off. The counter has already
    // risen, so a waiter also sees the call that fails.
    if (healthThrowsAt != 0 && n >= healthThrowsAt) throw std::runtime_error("health refused");
    return {StatusCode::OK, ""};
  }
  void WatchGameServer(GameServerCallback callback) override {
    watch = std::move(callback);
    ++watchCalls;
  }
  void ShutDownAsync() override {
    ++shutdowns;
    changed.notify_all();
    if (shutdownThrows) throw std::runtime_error("sidecar gone");
  }
  IAgonesBetaSDK& Beta() override { return beta; }

  bool WaitFor(const std::atomic<int>& counter, int atLeast) {
    std::unique_lock lock(mutex);
    return test_support::WaitFor(changed, lock, [&] { return counter.load() >= atLeast; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> readyScript;  // status codes; -1 throws
  int readyCalls = 0;
  std::atomic<int> healthCalls{0};
  int healthThrowsAt = 0;
  std::atomic<int> watchCalls{0};
  std::atomic<int> shutdowns{0};
  bool shutdownThrows = false;
  GameServerCallback watch;
  FakeBeta beta;
};

}  // namespace relay::agones::testing
