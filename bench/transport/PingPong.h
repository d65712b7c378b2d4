#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

enum class Mode { Unreliable, Reliable };

struct Settings {
  int clients = 500;
  double seconds = 5.0;
  std::uint16_t port = 0;
};

// What the load side measured.
struct LoadResult {
  std::uint64_t roundTrips = 0;
  std::uint64_t resent = 0;  // unreliable messages given up on and sent again
  std::vector<double> rttMicros;
  double seconds = 0;
  int connected = 0;
};

// What the server process measured about itself.
struct ServerResult {
  double cpuSeconds = 0;
  long peakRssKb = 0;
  long idleRssKb = 0;
  long startRssKb = 0;
};

// One message is 32 bytes: the send time in ns at the front, the rest padding.
inline constexpr std::size_t kMessageSize = 32;
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long ResidentKb();

// Server halves, run in a child process: echo on `port` until a 'q' byte arrives on
// `controlFd`; an 'm' byte asks for the resident size (a long, in KiB) on `reportFd`.
void RunOursServer(std::uint16_t port, int controlFd, int reportFd);
void RunEnetServer(std::uint16_t port, int controlFd, int reportFd, int maxPeers);

// Load halves: connect the clients, call `connected()` once all are in, then keep one
// message in flight per client for the duration.
LoadResult RunOursLoad(const Settings& s, Mode mode, const std::function<void()>& connected);
LoadResult RunEnetLoad(const Settings& s, Mode mode, const std::function<void()>& connected);

}  // namespace bench
