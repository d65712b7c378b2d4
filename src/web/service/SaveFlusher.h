#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "web/db/GroupCommitWriter.h"
#include "web/service/FileReplacement.h"

namespace web::service {

// The disk flushes of save uploads, on a thread of this class's own, so that a
// stalled disk holds none of the handlers the other routes need. An upload
// is told what became of its save when its flushes end, or when the writes'
// bound passes first: then the new save is put in place without waiting for
// its flush (in force, not confirmed), as a database write is. One thread
// flushes the uploads in the order they finished, so that the later of two
// uploads of one save is the one left in place.
class SaveFlusher {
 public:
  // As long as a database write waits for its disk.
  static constexpr std::chrono::seconds kMaxDurableWait =
      web::db::GroupCommitWriter::kMaxDurableWait;
  // Uploads waiting for their flushes; one more is refused at once, busy. Each
  // holds a temporary file and its descriptor, and only a game ticket is
  // needed to upload.
  static constexpr std::size_t kMaxPending = 64;

  struct Outcome {
    enum class Kind {
      Stored,        // on the disk
      NotConfirmed,  // in place, but its flush failed or did not end in time
      Refused,       // nothing of it in place: the old save stays whole
      Aborted,       // the client left before it was in place: nothing changed
    };
    Kind kind = Kind::Stored;
    int systemErrno = 0;  // of Refused
    std::string reason;   // for the log
  };
  // Runs once, on one of the flusher's threads, without its lock. Must not wait.
  using Done = std::function<void(const Outcome&)>;

  SaveFlusher();
  ~SaveFlusher();
  SaveFlusher(const SaveFlusher&) = delete;
  SaveFlusher& operator=(const SaveFlusher&) = delete;

  // Takes the written `file` to flush and put in place; false (the file is
  // dropped, the old save stays) when kMaxPending uploads already wait.
  bool Submit(std::unique_ptr<FileReplacement> file, std::stop_token aborted, Done done);

 private:
  using Clock = std::chrono::steady_clock;
  struct Job;

  void Flush(std::stop_token stop);
  void WatchDeadlines(std::stop_token stop);
  static void Finish(Job& job);
  static void PastDeadline(Job& job);

  std::mutex mutex_;  // guards queue_ and deadlines_
  std::condition_variable_any queued_;
  std::condition_variable_any deadlineWanted_;
  std::deque<std::shared_ptr<Job>> queue_;
  // Every job not yet answered, in deadline order (the order they came).
  std::deque<std::shared_ptr<Job>> deadlines_;
  std::size_t pending_ = 0;
  std::jthread flusher_;
  std::jthread deadlineWatch_;
};

}  // namespace web::service
