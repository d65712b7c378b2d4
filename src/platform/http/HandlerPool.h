#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

// A fixed set of threads running handler jobs from a bounded queue.
class HandlerPool {
 public:
  HandlerPool(std::size_t threads, std::size_t maxQueued);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when the queue is full or the pool has stopped (the job is dropped).
  bool TryPost(std::function<void()> job);
  // Lets the running jobs finish, drops the queued ones, joins. Idempotent.
  void Stop();

 private:
  void Run();

  const std::size_t maxQueued_;
  std::mutex mutex_;  // guards jobs_ and stopped_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::http
