#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::host {

inline constexpr std::size_t kDefaultWorkerQueueCapacity = 1024;

// A fixed set of threads for fire-and-forget work (telemetry posts, HTTP
// handlers and the like). Posting never blocks: a full queue or a stopped
// pool refuses.
class WorkerPool {
 public:
  enum class QueuedWork {
    Finish,  // the workers run what is queued before they end
    Drop,    // only the work already running finishes; the rest is destroyed unrun
  };

  WorkerPool(std::size_t threads, std::size_t queueCapacity, std::string name);
  // Stop(): waits for queued work to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue holds queueCapacity items or the pool is stopped.
  // Exceptions from `work` are logged and swallowed.
  bool TryPost(std::function<void()> work);
  // Blocks until the queue is empty and no work is running. Must not be
  // called from a worker.
  void Drain();
  // Refuses new work, lets the workers finish or drop what is queued, joins
  // them. Idempotent; must not be called from a worker.
  void Stop(QueuedWork queued = QueuedWork::Finish);

  std::size_t QueueCapacity() const { return capacity_; }

 private:
  void WorkerLoop();

  std::string name_;
  std::size_t capacity_;
  std::mutex mutex_;  // guards queue_, running_, stopping_
  std::condition_variable workAvailable_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::mutex joinMutex_;  // serialises Stop's joins
  std::vector<std::thread> threads_;
};

}  // namespace platform::host
