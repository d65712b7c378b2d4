/*
 * Worker threads wait on one condition variable and take jobs from the front of a shared deque, so
 * jobs start in posting order. TryPost refuses instead of blocking, and Stop empties the queue
 * before it wakes and joins the workers.
 */
#include "platform/http/HandlerPool.h"

#include <algorithm>

namespace platform::http {

HandlerPool::HandlerPool(std::size_t threads, std::size_t maxQueued)
    : maxQueued_(std::max<std::size_t>(1, maxQueued)) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void HandlerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Dropped outside the lock: a job's captures may end a connection.
  dropped.clear();
}

void HandlerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      // Must come before front(), since Stop leaves the queue empty.
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so other workers and TryPost can go on during a long job.
    job();
  }
}

}  // namespace platform::http
