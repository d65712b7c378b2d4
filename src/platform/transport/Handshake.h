#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/transport/NetPeer.h"
#include "platform/transport/PeerTable.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/wire/Clock.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

class NetHost;
struct ConnectRequestPacket;

// What the handshake asks of its host, beside the peer table, the options, the clock and the
// statistics it is given: the peers' life, the sends and the owner's events.
class HandshakeHost {
 public:
  // The host, as the handles it gives out (peers, requests) hold it.
  virtual std::weak_ptr<NetHost> Handle() = 0;
  // Lists a new peer of the endpoint.
  virtual std::shared_ptr<NetPeer> CreatePeer(const Endpoint& remote, Dialect dialect) = 0;
  // Forgets a listed peer or a refusal.
  virtual void RemovePeer(NetPeer& peer) = 0;
  // The connected peer's client started a new connection: the old one ends, with its event
  // (Reconnect), and its peer is forgotten.
  virtual void ReplacePeer(NetPeer& peer) = 0;
  // Through the peer's send budget while it has one (a refusal's, an unproven peer's).
  virtual void SendToPeer(NetPeer& peer, std::span<const std::uint8_t> packet) = 0;
  virtual void SendRaw(const Endpoint& to, std::span<const std::uint8_t> packet, NetPeer* peer) = 0;
  // The unproven peer repeated its request, so it may not have seen what was sent so far:
  // it is asked for its proof again.
  virtual void AskAgainForProof(NetPeer& peer) = 0;
  // Starts the Disconnect resends of a refusal, with the owner's data.
  virtual void StartShutdown(NetPeer& peer, std::span<const std::uint8_t> data) = 0;
  // The timers of a refusal.
  virtual void UpdatePeer(NetPeer& peer, std::int64_t now) = 0;
  virtual void RaiseConnected(const std::shared_ptr<NetPeer>& peer) = 0;
  // False when the owner hears no requests.
  virtual bool RaiseConnectionRequest(const std::shared_ptr<ConnectionRequest>& request) = 0;
  // Reads and handles what reached the sockets since they were last read, between raises
  // that take long (each answer may queue thousands of sends): the acks, pings and repeated
  // requests of a burst are read before the socket's buffer overflows and drops them.
  virtual void ReadAhead() = 0;
  // Counts a dropped datagram and logs it within the endpoint's cap.
  virtual void BadInput(std::string_view reason, std::string_view field, const Endpoint& from) = 0;

 protected:
  ~HandshakeHost() = default;
};

// How connections begin and how they are refused, for one NetHost: a server's connect
// requests pending their owner's answer, the refusals kept to repeat their reject, and the
// numbering of endpoints whose peers were forgotten; a client's connect request and the
// accept that ends it. It owns that state and uses the host for the rest (HandshakeHost).
// On the host's owner thread.
class Handshake {
 public:
  Handshake(HandshakeHost& host, bool server, const TransportOptions& options, const IClock& clock,
            PeerTable& peers, TransportStatistics& stats)
      : host_(host),
        server_(server),
        options_(options),
        clock_(clock),
        peers_(peers),
        stats_(stats) {}
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // The numbering of an endpoint without a peer, or none when either may have sent it.
  std::optional<Dialect> DialectForUnknown(std::span<const std::uint8_t> data,
                                           const Endpoint& from) const;
  // The peer of a refusal kept for the endpoint, or null.
  NetPeer* FindRefusal(const Endpoint& from) const {
    if (refusals_.empty()) return nullptr;
    const auto it = refusals_.find(from);
    return it == refusals_.end() ? nullptr : it->second.get();
  }
  // A listed peer was forgotten: its stray packets are answered in its numbering.
  void RememberDialect(const Endpoint& remote, Dialect dialect);

  // A server's connect request, well formed as far as its header; `peer` is the endpoint's
  // listed peer or refusal, if any.
  void OnConnectRequest(NetPeer* peer, std::span<const std::uint8_t> data, const Endpoint& from,
                        Dialect dialect);
  std::shared_ptr<NetPeer> Accept(ConnectionRequest& request);
  void Reject(ConnectionRequest& request, std::span<const std::uint8_t> data);
  void RemoveRefusal(NetPeer& peer);

  // Client: forgets any current connection silently and starts a new attempt.
  std::shared_ptr<NetPeer> Connect(const Endpoint& server, std::span<const std::uint8_t> data);
  void OnConnectAccept(NetPeer& peer, std::span<const std::uint8_t> data);

  // Resends and forgets the refusals' rejects, forgets the requests never answered.
  void Update(std::int64_t now);
  // A service pass starts: the owner gets a fresh share of it for new requests.
  void BeginPass() {
    raisedNs_ = 0;
    unreadNs_ = 0;
  }
  // Raises the requests that waited for the owner's share, oldest first, while the pass's
  // share lasts.
  void RaiseWaiting();
  bool HasWaiting() const { return !waiting_.empty(); }
  // The host read its sockets: what the answers took so far no longer delays a read.
  void NoteRead() { unreadNs_ = 0; }
  // The answers raised since the last read took long enough that the sockets are read again
  // (the host's read of a batch goes on even though the batch emptied the socket).
  bool ReadDue() const;
  // The endpoint stops: every refusal, request and remembered numbering is forgotten.
  void Clear();

  // The refusal added last, or null.
  const std::shared_ptr<NetPeer>* NewestRefusal() const {
    return refusalList_.empty() ? nullptr : &refusalList_.back();
  }
  std::size_t RefusalCount() const { return refusalList_.size(); }
  std::size_t PendingCount() const { return pending_.size(); }

 private:
  struct Pending {
    std::shared_ptr<ConnectionRequest> request;
    std::uint8_t chosenNumber = 0;
    std::int64_t createdMs = 0;
    std::size_t bytesReceived = 0;
    // The owner has heard of it.
    bool raised = false;
  };

  // Hands the request to the owner and counts the time its answer took against the pass.
  void Raise(Pending& pending);

  void CreatePending(const Endpoint& from, Dialect dialect, const ConnectRequestPacket& r,
                     std::uint8_t chosenNumber, std::size_t datagramSize);
  // A refused request, kept in refusals_ for its repeats when there is room.
  void CreateRefusal(const ConnectionRequest& request, std::span<const std::uint8_t> data,
                     std::size_t budget);

  HandshakeHost& host_;
  const bool server_;
  const TransportOptions& options_;
  const IClock& clock_;
  PeerTable& peers_;
  TransportStatistics& stats_;
  // Refused requests, apart from the peers: they hold no id and count against no peer
  // budget. Bounded by maxRefusals; newest last in refusalList_.
  std::unordered_map<Endpoint, std::shared_ptr<NetPeer>, EndpointHash> refusals_;
  std::vector<std::shared_ptr<NetPeer>> refusalList_;
  std::unordered_map<Endpoint, Pending, EndpointHash> pending_;
  // Requests not yet raised, oldest first. The owner's answer to a request may cost far more
  // than reading it (a relay tells every player of each newcomer), so a burst of them is
  // raised in slices: each pass raises requests until it has spent kRaiseShareNs in their
  // answers, and the acks, pings and data read meanwhile are served between the slices. The
  // rest wait here (their clients repeat them meanwhile, which only updates them); entries
  // whose request went are skipped. Bounded by twice maxPendingRequests.
  std::deque<Endpoint> waiting_;
  std::int64_t raisedNs_ = 0;
  // Of the pass's raising, what has passed since the sockets were last read.
  std::int64_t unreadNs_ = 0;
  // Numbering of endpoints whose peers were forgotten, so that their stray packets are
  // answered in their own numbering; bounded by kMaxRememberedDialects.
  std::unordered_map<Endpoint, Dialect, EndpointHash> recentDialects_;
  // Client: the last connection's number, proposed + 1 by the next Connect().
  std::optional<std::uint8_t> lastClientNumber_;
};

}  // namespace platform::transport
