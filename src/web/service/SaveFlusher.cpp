#include "web/service/SaveFlusher.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace web::service {

struct SaveFlusher::Job {
  std::unique_ptr<FileReplacement> file;
  std::stop_token aborted;
  Clock::time_point deadline;
  std::atomic<bool> answered{false};
  std::mutex mutex;      // guards done, dropped, and file's Install beside the other thread's
  bool dropped = false;  // refused at the deadline: never put in place
  Done done;

  // The first outcome counts. Called with `mutex` held; `done` runs after it is let go.
  Done Answer() {
    answered.store(true);
    return std::exchange(done, nullptr);
  }
};

namespace {

using Outcome = SaveFlusher::Outcome;
using Kind = Outcome::Kind;

void Tell(const SaveFlusher::Done& done, const Outcome& outcome) {
  if (done) done(outcome);
}

}  // namespace

SaveFlusher::SaveFlusher()
    : flusher_([this](std::stop_token stop) { Flush(stop); }),
      deadlineWatch_([this](std::stop_token stop) { WatchDeadlines(stop); }) {}

SaveFlusher::~SaveFlusher() {
  flusher_.request_stop();
  deadlineWatch_.request_stop();
  if (flusher_.joinable()) flusher_.join();
  if (deadlineWatch_.joinable()) deadlineWatch_.join();
  // Uploads still queued are dropped: their temporary files go and their old
  // saves stay (one already put in place at its bound stays in place), and their
  // answers (given as 500 by their givers) go to connections that are gone.
}

bool SaveFlusher::Submit(std::unique_ptr<FileReplacement> file, std::stop_token aborted,
                         Done done) {
  auto job = std::make_shared<Job>();
  job->file = std::move(file);
  job->aborted = std::move(aborted);
  job->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    if (pending_ >= kMaxPending) return false;
    ++pending_;
    job->deadline = Clock::now() + kMaxDurableWait;
    queue_.push_back(job);
    deadlines_.push_back(job);
  }
  queued_.notify_one();
  deadlineWanted_.notify_one();
  return true;
}

void SaveFlusher::Flush(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      // Stopping leaves the uploads not yet begun: their old saves stay.
      if (!queued_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Finish(*job);
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    deadlineWanted_.notify_one();
  }
}

void SaveFlusher::Finish(Job& job) {
  // The long wait, without the job's lock: past the deadline the other thread
  // puts the save in place meanwhile.
  try {
    job.file->FlushContent();
  } catch (const std::system_error& e) {
    std::unique_lock lock(job.mutex);
    if (job.file->Installed()) return;  // already told: in place, not confirmed
    const auto done = job.Answer();
    job.file.reset();
    lock.unlock();
    return Tell(done, {Kind::Refused, e.code().value(), e.what()});
  }
  {
    std::unique_lock lock(job.mutex);
    if (job.dropped) {
      job.file.reset();
      return;
    }
    if (!job.file->Installed()) {
      if (job.aborted.stop_requested()) {
        const auto done = job.Answer();
        job.file.reset();
        lock.unlock();
        return Tell(done, {Kind::Aborted, 0, "the client left"});
      }
      try {
        job.file->Install();
      } catch (const std::system_error& e) {
        const auto done = job.Answer();
        job.file.reset();
        lock.unlock();
        return Tell(done, {Kind::Refused, e.code().value(), e.what()});
      }
    }
  }
  const auto unconfirmed = job.file->FlushFolder();
  std::unique_lock lock(job.mutex);
  const auto done = job.Answer();
  job.file.reset();
  lock.unlock();
  if (unconfirmed.empty()) return Tell(done, {Kind::Stored, 0, {}});
  Tell(done, {Kind::NotConfirmed, 0, unconfirmed});
}

void SaveFlusher::PastDeadline(Job& job) {
  std::unique_lock lock(job.mutex);
  if (job.answered.load() || !job.file) return;
  if (!job.file->Installed()) {
    if (job.aborted.stop_requested()) return;  // the flusher drops it when its turn comes
    try {
      // Its bytes are all written: in force from here, its flush still to come.
      job.file->Install();
    } catch (const std::system_error& e) {
      job.dropped = true;
      const auto done = job.Answer();
      lock.unlock();
      return Tell(done, {Kind::Refused, e.code().value(), e.what()});
    }
  }
  const auto done = job.Answer();
  lock.unlock();
  Tell(done,
       {Kind::NotConfirmed, 0,
        fmt::format("the disk did not end its flushes within {} s", kMaxDurableWait.count())});
}

void SaveFlusher::WatchDeadlines(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Answered jobs leave at once; the rest in the order their bounds pass.
    while (!deadlines_.empty() && deadlines_.front()->answered.load()) deadlines_.pop_front();
    if (deadlines_.empty()) {
      if (!deadlineWanted_.wait(lock, stop, [&] { return !deadlines_.empty(); })) return;
      continue;
    }
    const auto job = deadlines_.front();
    if (Clock::now() < job->deadline) {
      deadlineWanted_.wait_until(lock, stop, job->deadline, [&] {
        return deadlines_.empty() || deadlines_.front() != job || job->answered.load();
      });
      if (stop.stop_requested()) return;
      continue;
    }
    deadlines_.pop_front();
    lock.unlock();
    PastDeadline(*job);
    lock.lock();
  }
}

}  // namespace web::service
