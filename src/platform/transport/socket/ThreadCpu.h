#pragma once

#include <time.h>

#include <cstdint>

namespace platform::transport {

// CPU time of the calling thread, in microseconds.
inline std::int64_t ThreadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace platform::transport
