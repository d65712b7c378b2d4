/*
 * Turns exit requests into a single host stop, after flushing the output streams.
 */
#include "relay/agones/ProcessExit.h"

#include <cstdio>
#include <iostream>

namespace relay::agones {

void HostProcessExit::Exit(int exitCode) {
  // exchange returns the old value, so just one of several racing callers continues.
  if (requested_.exchange(true)) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  lifetime_.RequestStop(exitCode);
}

}  // namespace relay::agones
