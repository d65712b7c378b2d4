#pragma once

#include <sys/types.h>

// A competing busy process for the load programs: it runs a duty cycle of `sharePercent` of
// each 4 ms on the core where the busiest thread of process `target` last ran (looked up every
// 100 ms), so that thread has to share its core with it as with another program on a loaded
// machine.
namespace bench {

class BusyNeighbour {
 public:
  // Forks the busy process; it ends with this object, or with this process.
  BusyNeighbour(pid_t target, int sharePercent);
  ~BusyNeighbour();
  BusyNeighbour(const BusyNeighbour&) = delete;
  BusyNeighbour& operator=(const BusyNeighbour&) = delete;

  // Serves the busy share in the calling process until `target` is gone.
  static void Run(pid_t target, int sharePercent);

 private:
  pid_t child_ = -1;
};

}  // namespace bench
