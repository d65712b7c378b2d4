#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Closed-loop echo load: N transport clients, each keeping W messages in flight through a
// server, on a few client threads. Unreliable: each client's echo RPCs, answered to the sender.
// Reliable: the clients in pairs, each pair alone in an area, exchanging ReliableOrdered area
// events (each one received is answered with one). The rate is what the clients received.
namespace bench {

struct EchoLoadConfig {
  int clients = 8;
  int window = 16;
  bool reliable = false;
  double warmupSeconds = 1.0;
  double seconds = 3.0;
  int threads = 4;
};

struct EchoLoadResult {
  int greeted = 0;
  int joined = 0;
  // In the measured window.
  std::uint64_t received = 0;
  double seconds = 0;
  // Unreliable echoes given up on (no answer for a while) and sent again.
  std::uint64_t refilled = 0;
};

// `connectData(i)` is client i's connect request data. `measuring(true)` is called when the
// measured window starts and `measuring(false)` when it ends, on the calling thread.
EchoLoadResult RunEchoLoad(std::uint16_t port, const EchoLoadConfig& config,
                           const std::function<std::vector<std::uint8_t>(int)>& connectData,
                           const std::function<void(bool)>& measuring);

}  // namespace bench
