#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "multiplayer/Ids.h"

// What a replication load client learns from the messages it receives: counters and the few
// facts the load needs, all readable from any thread. It reads only the head of a message,
// so the first fragment of a large one is enough.
namespace bench {

class ClientView {
 public:
  void OnMessage(std::span<const std::uint8_t> message);

  bool HasHandshake() const { return playerId_.load() >= 0; }
  multiplayer::PlayerId Id() const {
    return multiplayer::PlayerId(static_cast<std::uint16_t>(playerId_.load()));
  }
  std::int32_t NextSequence() const { return nextSequence_.load(); }
  // The scope entity of the area snapshot received last; false before one came.
  bool AreaScope(multiplayer::NetworkId& scope) const;
  // Steady-clock time (ns) at which the last part of an area snapshot arrived, and the
  // bytes, entities (the scope entity not counted) and parts of the area snapshots so far.
  std::int64_t AreaSnapshotAtNs() const { return areaSnapshotAtNs_.load(); }
  std::size_t AreaSnapshotBytes() const { return areaSnapshotBytes_.load(); }
  std::size_t AreaSnapshotEntities() const { return areaSnapshotEntities_.load(); }
  std::size_t AreaSnapshotParts() const { return areaSnapshotParts_.load(); }
  // The entities of the global snapshot's parts so far, and when the last came.
  std::size_t GlobalSnapshotEntities() const { return globalSnapshotEntities_.load(); }
  std::int64_t GlobalSnapshotAtNs() const { return globalSnapshotAtNs_.load(); }
  // The reason byte of the server's disconnect (-1 while connected) and its steady-clock time.
  void OnDisconnected(std::span<const std::uint8_t> data);
  int DisconnectReason() const { return disconnectReason_.load(); }
  std::int64_t DisconnectedAtNs() const { return disconnectedAtNs_.load(); }
  // EcsDelta (250) messages and their bytes received so far.
  std::uint64_t DeltaMessages() const { return deltaMessages_.load(); }
  std::uint64_t DeltaBytes() const { return deltaBytes_.load(); }

 private:
  std::atomic<int> playerId_{-1};
  std::atomic<std::int32_t> nextSequence_{1};
  std::atomic<bool> hasAreaScope_{false};
  std::atomic<std::uint16_t> areaScopeCreator_{0};
  std::atomic<std::int32_t> areaScopeSequence_{0};
  std::atomic<std::int64_t> areaSnapshotAtNs_{0};
  std::atomic<std::size_t> areaSnapshotBytes_{0};
  std::atomic<std::size_t> areaSnapshotEntities_{0};
  std::atomic<std::size_t> areaSnapshotParts_{0};
  std::atomic<std::size_t> globalSnapshotEntities_{0};
  std::atomic<std::int64_t> globalSnapshotAtNs_{0};
  std::atomic<int> disconnectReason_{-1};
  std::atomic<std::int64_t> disconnectedAtNs_{0};
  std::atomic<std::uint64_t> deltaMessages_{0};
  std::atomic<std::uint64_t> deltaBytes_{0};
};

std::int64_t SteadyNs();

}  // namespace bench
