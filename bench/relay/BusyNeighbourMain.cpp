// A competing busy process beside a running load program: `busy_neighbour --pid P
// [--share S]` runs S % (25 by default) of each 4 ms on the core of P's busiest thread, until
// P ends.
#include <cstdio>

#include "BusyNeighbour.h"
#include "IntFlags.h"

int main(int argc, char** argv) {
  int pid = 0;
  int share = 25;
  const bench::IntFlag known[] = {{"--pid", bench::Store(pid)},
                                  {"--share", bench::Store(share, 100)}};
  if (!bench::ParseIntFlags(argc, argv, known) || pid == 0) {
    std::fprintf(stderr, "usage: busy_neighbour --pid P [--share S]\n");
    return 2;
  }
  bench::BusyNeighbour::Run(pid, share);
  return 0;
}
