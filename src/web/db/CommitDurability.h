#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "web/db/GroupCommitWriter.h"

namespace web::db {

// The disk's word on the commits of one unit of work that did not wait for
// it: given once every one of them has its own, as none when all are on the
// disk, else as the first failure. Any thread.
class CommitDurability : public std::enable_shared_from_this<CommitDurability> {
 public:
  using Done = std::function<void(const CommitNotDurableError* failure)>;

  // One more commit to hear of; the writer tells it to the returned function.
  GroupCommitWriter::OnDurable Add();
  // A commit added that failed, so that the writer tells nothing of it.
  void Withdraw();
  // `done` runs once, when every commit added has its word: on the thread
  // that gave the last one, or at once, here, when they all have. It must not
  // wait.
  void Then(Done done);

 private:
  void Hear(const CommitNotDurableError* failure);
  // Runs `done_` once nothing is pending; releases the lock.
  void Settle(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;  // guards the members below
  std::size_t pending_ = 0;
  std::optional<CommitNotDurableError> failure_;
  Done done_;
};

}  // namespace web::db
