#pragma once

#include <chrono>
#include <cstdint>

#include "platform/host/Clock.h"
#include "platform/io/PerSecondWindow.h"

namespace relay {

// Lets at most `linesPerSecond` log lines through per one-second window and counts the rest,
// for lines that a remote party or a fault repeating every tick can cause as often as it
// likes. Relay thread only (no lock).
class LogLineBudget {
 public:
  LogLineBudget(int linesPerSecond, const platform::host::IClock& clock);

  // True when a line may be written now. Otherwise the line is counted as suppressed.
  bool TryTake();
  // Lines suppressed since the last call; the count starts again from zero.
  std::uint64_t TakeSuppressed();
  // Lines suppressed and not yet taken.
  std::uint64_t Suppressed() const { return suppressed_; }
  // Whether the window the last lines were counted in has closed (a second has passed since
  // it began), so that no line taken now would be held back by it.
  bool WindowClosed() const;
  std::uint64_t TotalSuppressed() const { return totalSuppressed_; }

 private:
  int linesPerSecond_;
  const platform::host::IClock* clock_;
  platform::io::PerSecondWindow<platform::host::IClock::Monotonic> window_;
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
  std::uint64_t totalSuppressed_ = 0;
};

}  // namespace relay
