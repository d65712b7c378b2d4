#pragma once

#include <cstdint>
#include <span>

namespace bench {

// The game's echo RPC: the client sends [154][i64] and the server answers the sender with
// the same bytes, Unreliable.
inline constexpr std::uint8_t kPingEchoCode = 154;

struct PingEchoResult {
  int samples = 0;
  double p50Us = 0;
  double p99Us = 0;
};

// One client on this thread, one echo in flight, for `seconds` after the server's first
// message (its handshake) arrived. `connectData` is the connect request's data.
PingEchoResult RunPingEcho(std::uint16_t port, std::span<const std::uint8_t> connectData,
                           double seconds);

}  // namespace bench
