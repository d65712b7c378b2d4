#pragma once

#include <cstdint>
#include <vector>

#include "multiplayer/ConnectionTicket.h"

// The client side of the relay area load: connects the players, joins them to their areas
// and sends their events, measuring the latency of every event received.
namespace bench {

inline constexpr std::uint8_t kEventCode = 42;
inline constexpr std::size_t kPayloadSize = 32;

struct AreaLoadConfig {
  int areas = 125;
  int perArea = 8;
  int rate = 30;
  int seconds = 10;
  int warmup = 1;
  int serverCores = 0;  // 0: no pinning
  // The same transport forwarding at once on its receive thread, without the relay.
  bool baseline = false;
  // The light clients (a few epoll threads) instead of one transport client (two threads)
  // per player.
  bool lightClients = false;
  // Threads that send the players' events, each for an even slice of the players, and with
  // the light clients as many epoll threads receiving for them: enough that the load
  // generator is not what bounds the latency.
  int clientThreads = 4;
  // Each player sends at its own phase of the period, evenly spread, instead of every player
  // in the same tick (a burst of areas x per-area events, each relayed to per-area - 1).
  bool spread = false;
  // Peers that each join an area of their own and flood it with 4-byte area events, packed
  // as a client packs them, at floodRate a second (just under the server's own per-peer
  // limit), beside the players; once the flood runs, one more player connects, joins area 1
  // and sends its events like the others. Light clients only.
  int flooders = 0;
  int floodRate = 60'000;
  // Players connecting at a time, each one that connects letting the next start; 0: every
  // player at once, as a full server's players come back when it restarts.
  int connectWindow = 100;
};

// What the client process measured, sent to the server process through a pipe.
struct AreaLoadReport {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;  // beyond the histogram's range
  double seconds = 0;
  double connectSeconds = 0;                 // until every handshake came (or the wait ended)
  double joinSeconds = 0;                    // from the first connect until every join came
  double clientCpuSeconds = 0;               // of the client process over the measured window
  double busiestClientThreadCpuSeconds = 0;  // of its busiest thread over the window
  std::int64_t p50Us = -1;
  std::int64_t p99Us = -1;
  std::int64_t p999Us = -1;
  std::int64_t maxUs = 0;
  int connected = 0;
  int joined = 0;
  // With flooders: how many joined their areas, the events they sent in the measured window,
  // and the late player's connect and join times (-1: not within the wait), the events of its
  // relayed to area 1 and their latency.
  int floodersJoined = 0;
  std::uint64_t floodSent = 0;
  double newcomerConnectSeconds = -1;
  double newcomerJoinSeconds = -1;
  std::uint64_t newcomerSent = 0;
  std::uint64_t newcomerReceived = 0;
  std::int64_t newcomerP50Us = -1;
  std::int64_t newcomerP99Us = -1;
  // Notices of a player's connect received by the players connected before it, and how many
  // were owed: each connected player is owed one for every other connected player its
  // handshake did not list.
  std::uint64_t noticesDelivered = 0;
  std::uint64_t noticesOwed = 0;
  // Reliable data packets the light clients received, and those they already held (resends
  // whose first copy had arrived); 0 with transport clients.
  std::uint64_t reliableReceived = 0;
  std::uint64_t duplicatesReceived = 0;
};

// Clients the load needs beyond the players (the flooders and the late player).
int ExtraClients(const AreaLoadConfig& config);

// Writes one byte 'g' to `toParent` when the measured window starts and 'e' when it ends.
AreaLoadReport RunAreaLoadClients(const AreaLoadConfig& config, std::uint16_t port,
                                  const std::vector<multiplayer::ConnectionTicket>& tickets,
                                  int toParent);

double ProcessCpuSeconds();
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace bench
