/*
 * Counts the commits still awaiting word under one mutex, and gives a single callback the first
 * failure, or null, once the count is zero and the callback is set.
 */
#include "web/db/CommitDurability.h"

#include <utility>

namespace web::db {

GroupCommitWriter::OnDurable CommitDurability::Add() {
  std::lock_guard lock(mutex_);
  ++pending_;
  return [self = shared_from_this()](const CommitNotDurableError* failure) { self->Hear(failure); };
}

void CommitDurability::Withdraw() {
  std::unique_lock lock(mutex_);
  --pending_;
  Settle(lock);
}

void CommitDurability::Then(Done done) {
  std::unique_lock lock(mutex_);
  done_ = std::move(done);
  Settle(lock);
}

void CommitDurability::Hear(const CommitNotDurableError* failure) {
  std::unique_lock lock(mutex_);
  if (failure != nullptr && !failure_) failure_.emplace(*failure);
  --pending_;
  Settle(lock);
}

void CommitDurability::Settle(std::unique_lock<std::mutex>& lock) {
  if (pending_ != 0 || !done_) return;
  // Emptying done_ prevents a second run; the failure is copied because the callback runs without
  // the lock.
  const auto done = std::exchange(done_, nullptr);
  const auto failure = failure_;
  lock.unlock();
  done(failure ? &*failure : nullptr);
}

}  // namespace web::db
