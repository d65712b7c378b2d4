#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/DeliveryMethod.h"
#include "platform/transport/NetClient.h"

// A game client over the real transport for the replication load: it keeps only counters
// (no copies of what it receives) and the few facts the load needs, all readable from any
// thread.
namespace bench {

class LoadClient {
 public:
  LoadClient();
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // Sends the connect request; the handshake arrives later (HasHandshake).
  bool Connect(std::uint16_t port, const multiplayer::ConnectionTicket& ticket);
  void JoinArea(multiplayer::AreaId area);
  void Send(const platform::io::ByteWriter& message, platform::transport::DeliveryMethod method);

  bool HasHandshake() const { return playerId_.load() >= 0; }
  multiplayer::PlayerId Id() const {
    return multiplayer::PlayerId(static_cast<std::uint16_t>(playerId_.load()));
  }
  std::int32_t NextSequence() const { return nextSequence_.load(); }
  // The scope entity of the area snapshot this client received last; false before one came.
  bool AreaScope(multiplayer::NetworkId& scope) const;
  // Steady-clock time (ns) at which the last area snapshot arrived and its size in bytes.
  std::int64_t AreaSnapshotAtNs() const { return areaSnapshotAtNs_.load(); }
  std::size_t AreaSnapshotBytes() const { return areaSnapshotBytes_.load(); }
  // EcsDelta (250) messages and their bytes received so far.
  std::uint64_t DeltaMessages() const { return deltaMessages_.load(); }
  std::uint64_t DeltaBytes() const { return deltaBytes_.load(); }
  // Every byte of every datagram received, transport headers and acks included.
  std::uint64_t WireBytesReceived() const { return client_.Statistics().bytesReceived; }
  std::uint64_t WireBytesSent() const { return client_.Statistics().bytesSent; }

 private:
  void OnMessage(std::span<const std::uint8_t> message);

  platform::transport::NetClient client_;
  std::atomic<int> playerId_{-1};
  std::atomic<std::int32_t> nextSequence_{1};
  std::atomic<bool> hasAreaScope_{false};
  std::atomic<std::uint16_t> areaScopeCreator_{0};
  std::atomic<std::int32_t> areaScopeSequence_{0};
  std::atomic<std::int64_t> areaSnapshotAtNs_{0};
  std::atomic<std::size_t> areaSnapshotBytes_{0};
  std::atomic<std::uint64_t> deltaMessages_{0};
  std::atomic<std::uint64_t> deltaBytes_{0};
};

std::int64_t SteadyNs();

}  // namespace bench
