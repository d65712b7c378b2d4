/*
 * Runs posted work on a fixed set of threads that share one bounded queue. TryPost queues an item
 * and wakes a worker, WorkerLoop takes items from the front and runs them unlocked, and Drain
 * waits until both the queue and the count of running items are zero. Stop sets stopping_, which
 * refuses new work and lets the workers end once the queue is empty.
 */
#include "platform/host/WorkerPool.h"

#include <stdexcept>

#include "platform/logging/Logger.h"

namespace platform::host {
namespace {

const platform::logging::Logger& Log() {
  static const platform::logging::Logger log("platform.host.WorkerPool");
  return log;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t queueCapacity, std::string name)
    : name_(std::move(name)), capacity_(queueCapacity) {
  if (threads == 0 || queueCapacity == 0) {
    throw std::invalid_argument("WorkerPool needs at least one thread and one queue slot");
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting items count: with a capacity of 2 and two queued, a third is refused however
    // many are running.
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(work));
  }
  workAvailable_.notify_one();
  return true;
}

void WorkerPool::Drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::Stop(QueuedWork queued) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (queued == QueuedWork::Drop) dropped.swap(queue_);
  }
  // Destroyed outside the lock: the captures of dropped work may post again
  // (and be refused) or end what they held.
  dropped.clear();
  // Dropping the queue can make Drain's condition true with no worker finishing an item, so its
  // waiters are woken here.
  idle_.notify_all();
  workAvailable_.notify_all();
  std::lock_guard join(joinMutex_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workAvailable_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so Drain never sees an empty queue while this item
    // is about to run.
    ++running_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      Log().Error(e, "Background work on {Pool} failed", name_);
    } catch (...) {
      Log().Error("Background work on {Pool} failed", name_);
    }
    // Destroys the captures while unlocked, as their destructors may call TryPost, and before
    // running_ falls, so Drain returns only after they are gone.
    work = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace platform::host
