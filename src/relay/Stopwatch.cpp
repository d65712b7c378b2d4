/*
 * Sums running time read from a clock: Stop adds the current run to accumulated_, and Elapsed adds
 * the open run on top, so runs of 3 s and 2 s give 5 s.
 */
#include "relay/Stopwatch.h"

namespace relay {

MonotonicClock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

void Stopwatch::Start() {
  // A second Start must not move startedAt_, or the open run's time so far would be lost.
  if (running_) return;
  startedAt_ = clock_();
  running_ = true;
}

void Stopwatch::Stop() {
  if (!running_) return;
  accumulated_ += clock_() - startedAt_;
  running_ = false;
}

void Stopwatch::Restart() {
  accumulated_ = {};
  startedAt_ = clock_();
  running_ = true;
}

std::chrono::steady_clock::duration Stopwatch::Elapsed() const {
  return running_ ? accumulated_ + (clock_() - startedAt_) : accumulated_;
}

std::int64_t Stopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
}

}  // namespace relay
