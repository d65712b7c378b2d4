#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Endpoint.h"
#include "platform/transport/wire/HostKey.h"

namespace platform::transport {

class NetHost;
struct PeerConnection;

// The game clients' library state flags.
enum class PeerState : std::uint8_t {
  Outgoing = 2,
  Connected = 4,
  ShutdownRequested = 8,
  Disconnected = 16,
};

// A peer's queued budget as a sender sees it: what its queues hold, how much more a message
// may add now without being refused (0 once the peer takes no sends), and the per-peer limit.
struct SendRoom {
  std::size_t queued = 0;
  std::size_t room = 0;
  std::size_t limit = 0;
  // ReliableOrdered packets queued since the connection began, and how many of the first of
  // them the remote side has acknowledged without a gap (ReliableChannel::Queued, Delivered):
  // a message sent when `orderedQueued` became Q has arrived, with all sent before it, once
  // `orderedDelivered` reaches Q.
  std::uint64_t orderedQueued = 0;
  std::uint64_t orderedDelivered = 0;
};

// One connection. Handles stay valid after the connection ends (calls then do nothing).
// Members are called on the endpoint's owner thread, or from any thread when the endpoint
// has a service thread of its own.
class NetPeer {
 public:
  NetPeer(HostKey, std::weak_ptr<NetHost> host, std::int32_t id, Endpoint remote, Dialect dialect);
  ~NetPeer();
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  // Small integer, unique among the endpoint's live peers; freed ids are reused oldest first,
  // once the pass or call that freed them has sent its datagrams. A refused request's peer
  // (FirstPeer() only) has none: -1.
  std::int32_t Id() const { return id_; }
  const Endpoint& RemoteEndPoint() const { return remote_; }
  Dialect WireDialect() const { return dialect_; }
  PeerState State() const { return state_.load(); }
  bool IsConnected() const { return State() == PeerState::Connected; }

  // Queues the bytes on channel 0; they leave with the owner's next Flush() or service pass
  // (with a service thread: the next update, or Wake() to hurry it). Until the peer has sent
  // a packet of its connection, what does not fit three times its request waits for it.
  // False, and nothing queued, when the peer is not connected, the size is above
  // GetMaxSinglePacketSize(method) or the peer's queued-bytes budget is spent.
  bool Send(std::span<const std::uint8_t> data, DeliveryMethod method);
  // For senders that feed a peer as its queue drains rather than all at once.
  SendRoom QueueRoom() const;
  // What a message sent with `method` counts against the room while it waits.
  static std::size_t QueuedCost(std::size_t size, DeliveryMethod method);
  // Largest message one packet of the method carries: MTU - 1 for Unreliable, MTU - 4 for the
  // other non-fragmenting methods; none for ReliableOrdered, which fragments any size.
  std::optional<std::size_t> GetMaxSinglePacketSize(DeliveryMethod method) const {
    return MaxSinglePacketSize(method);
  }
  // The same for every peer.
  static std::optional<std::size_t> MaxSinglePacketSize(DeliveryMethod method);
  // Sends a Disconnect carrying `data` (at most kMaxDisconnectDataSize bytes; longer data is
  // dropped, as the clients' library does) and raises peer-disconnected inside this call
  // with DisconnectPeerCalled. Nothing happens when the peer is no longer connected.
  void Disconnect(std::span<const std::uint8_t> data = {});

  int Mtu() const;
  // Half the average round trip, in ms, as the clients' library reports "ping".
  int Ping() const { return rttMs_.load() / 2; }
  int RoundTripTime() const { return rttMs_.load(); }
  // Remote UTC ticks minus local UTC ticks, estimated from the last Pong.
  std::int64_t RemoteTimeDelta() const { return remoteDeltaTicks_.load(); }
  std::uint8_t ConnectionNumber() const { return connectionNumber_.load(); }
  // The remote side's own id for this connection (the client's local id, or the server's).
  std::int32_t RemoteId() const { return remoteId_.load(); }
  // Whether anything sent after the accept is known to have reached the remote side: it proved
  // its address (a server's peer; a client's always counts as proven) or acknowledged a
  // reliable packet. A connection that ended without either may never have been seen by its
  // client, which then repeats its request.
  bool WasReached() const { return reached_.load(); }
  // Whether a pong that echoed none of our pings arrived while its address was unproven: a
  // client sends none, so someone guessed at the proof. A fresh connection for a repeat of
  // its request would give the guesser its guesses again.
  bool WasGuessedAt() const { return guessedAt_.load(); }

 private:
  friend class NetHost;
  friend class Handshake;
  friend class PeerSink;
  friend class PeerTable;

  std::weak_ptr<NetHost> host_;
  const std::int32_t id_;
  const Endpoint remote_;
  const Dialect dialect_;
  std::atomic<PeerState> state_{PeerState::Connected};
  std::atomic<int> rttMs_{0};
  std::atomic<std::int64_t> remoteDeltaTicks_{0};
  std::atomic<std::uint8_t> connectionNumber_{0};
  std::atomic<std::int32_t> remoteId_{0};
  std::atomic<bool> reached_{false};
  std::atomic<bool> guessedAt_{false};
  // The host's state (owner thread).
  std::unique_ptr<PeerConnection> conn_;
};

}  // namespace platform::transport
