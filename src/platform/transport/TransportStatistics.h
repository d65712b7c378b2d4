#pragma once

#include <cstdint>

namespace platform::transport {

// Counters of one endpoint since its start. Datagrams count once, however many packets a
// Merged container holds.
struct TransportStatistics {
  std::uint64_t packetsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t packetsReceived = 0;
  std::uint64_t bytesReceived = 0;
  // Reliable packets sent again because no ack came in time.
  std::uint64_t packetsResent = 0;
  // Datagrams or inner packets refused: malformed, truncated, oversized, unknown kind,
  // wrong state or wrong connection number.
  std::uint64_t packetsDropped = 0;
  // Connect requests refused because the pending-request budget was full.
  std::uint64_t requestsDropped = 0;
  // Sends refused because the peer's queued-bytes budget was full or the size too large.
  std::uint64_t sendsRefused = 0;
};

}  // namespace platform::transport
