#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

enum class Mode { Unreliable, Reliable };

struct Settings {
  int clients = 500;
  double seconds = 5.0;
  std::uint16_t port = 0;
  // Threads of the load side, each driving its own slice of the clients, so that the load
  // generator is not what bounds the round trips.
  int clientThreads = 4;
};

// What the load side measured.
struct LoadResult {
  std::uint64_t roundTrips = 0;
  std::uint64_t resent = 0;  // unreliable messages given up on and sent again
  std::vector<double> rttMicros;
  double seconds = 0;
  int connected = 0;
  // CPU seconds over the window of the busiest load thread.
  double busiestThreadCpu = 0;
};

// Opens the measured window for every load thread at once: each thread connects its slice,
// then waits here until all have; the last to arrive calls `connected` and opens the window.
class LoadGate {
 public:
  LoadGate(int threads, std::function<void()> connected, double seconds)
      : threads_(threads), connected_(std::move(connected)), seconds_(seconds) {}
  // Returns the end of the window (NowNs clock).
  std::int64_t Arrive();
  std::int64_t StartNs() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  const int threads_;
  const std::function<void()> connected_;
  const double seconds_;
  int arrived_ = 0;
  std::int64_t startNs_ = 0;
  std::int64_t endNs_ = 0;
};

// One load thread's part: drives `count` clients and returns what it measured, its `seconds`
// from the window's start to the end of its own loop.
using SliceLoad = std::function<LoadResult(int count, LoadGate& gate)>;
// Runs s.clientThreads slices of the clients, each on its own thread, and adds up their
// results.
LoadResult RunSliced(const Settings& s, const std::function<void()>& connected,
                     const SliceLoad& slice);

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
std::int64_t ThreadCpuNs();

// Server halves, run in a child process: echo on `port` until a 'q' byte arrives on
// `controlFd`; an 'm' byte asks for the resident size (a long, in KiB) on `reportFd`.
void RunOursServer(std::uint16_t port, int controlFd, int reportFd);
void RunEnetServer(std::uint16_t port, int controlFd, int reportFd, int maxPeers);
// A bare UDP echo, no protocol: what one thread can echo at all.
void RunRawServer(std::uint16_t port, int controlFd, int reportFd);

// Load halves: connect the clients, call `connected()` once all are in, then keep one
// message in flight per client for the duration.
LoadResult RunOursLoad(const Settings& s, Mode mode, const std::function<void()>& connected);
LoadResult RunEnetLoad(const Settings& s, Mode mode, const std::function<void()>& connected);
// The raw echo has no delivery methods: the same load serves for both modes.
LoadResult RunRawLoad(const Settings& s, const std::function<void()>& connected);

}  // namespace bench
