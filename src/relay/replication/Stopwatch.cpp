/*
 * Adds finished runs up in accumulated_ and counts a run still going only when elapsed time is
 * read, so reading changes nothing.
 */
#include "relay/replication/Stopwatch.h"

namespace relay {

void Stopwatch::Start() {
  // A repeated start keeps the first start time.
  if (running_) return;
  startedAt_ = clock_->Now();
  running_ = true;
}

void Stopwatch::Stop() {
  if (!running_) return;
  accumulated_ += clock_->Now() - startedAt_;
  running_ = false;
}

void Stopwatch::Restart() {
  accumulated_ = {};
  startedAt_ = clock_->Now();
  running_ = true;
}

std::chrono::steady_clock::duration Stopwatch::Elapsed() const {
  return running_ ? accumulated_ + (clock_->Now() - startedAt_) : accumulated_;
}

std::int64_t Stopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
}

}  // namespace relay
