#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/io/PerSecondWindow.h"
#include "platform/logging/Logger.h"
#include "platform/transport/Handshake.h"
#include "platform/transport/InboundBudget.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/PeerTable.h"
#include "platform/transport/SendPath.h"
#include "platform/transport/TransportEvents.h"
#include "platform/transport/TransportLog.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/channel/FragmentAssembler.h"
#include "platform/transport/socket/DatagramBatch.h"
#include "platform/transport/socket/UdpSocket.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "platform/transport/wire/DisconnectReason.h"
#include "platform/transport/wire/MergeBuffer.h"
#include "platform/transport/wire/PacketBuffer.h"
#include "platform/transport/wire/PacketProperty.h"

namespace platform::transport {

struct PeerConnection;

// One transport endpoint: sockets, peers and the protocol, served by one owner thread.
// NetServer and NetClient are its two faces.
//
// The owner calls Service(), which receives what is waiting (recvmmsg), processes it,
// runs the due timers, serves the peers with queued sends and hands the datagrams to the
// sockets (sendmmsg); events are raised on the owner's thread, inside these calls, so a
// callback may call back in (send, accept, disconnect). Nothing here locks.
//
// Tests and load clients may instead serve the endpoint on a thread of its own (a Gate, such
// as the tests' ServiceThread): the calls of other threads then pass its gate.
class NetHost final : public std::enable_shared_from_this<NetHost>, private HandshakeHost {
 public:
  enum class Role { Server, Client };

  NetHost(Role role, TransportOptions options);
  ~NetHost();

  void SetServerEvents(ServerEvents events);
  void SetClientEvents(ClientEvents events);

  Role GetRole() const { return role_; }

  // How the calls of other threads enter a host that a thread of its own serves: the host
  // passes each public call through its gate, when it has one.
  class Gate {
   public:
    // Before a call: false when the calling thread is the one serving the host (a callback),
    // which needs nothing; otherwise it waits for its turn and is true.
    virtual bool Enter() = 0;
    // After a call that Enter() let in: hands the datagrams the call built to the sockets
    // (SendBatches()) and lets the next one in.
    virtual void Leave() = 0;

   protected:
    ~Gate() = default;
  };
  // Passes every later public call through `gate` (null: none). Set before the thread the
  // gate stands for starts, and cleared only once no other thread calls.
  void SetGate(Gate* gate) { gate_ = gate; }

  bool StartServer(std::uint16_t port);
  bool StartClient(Endpoint::Family family, std::uint16_t localPort);
  // Optionally sends one Disconnect to every connected peer, forgets every peer and closes
  // the sockets. No events.
  void Stop(bool sendDisconnects);
  bool IsRunning() const;
  std::uint16_t LocalPort() const;
  std::string LastError() const;

  // A service pass (see the class comment); the time its next timer is due, on NowMs().
  // `full` forces the update of every peer's timers (a thread of its own that waited a
  // whole period for input).
  std::int64_t Service(bool full = false);
  void Flush();
  std::int64_t NowMs() const { return Now(); }
  // -1 for a closed socket.
  std::array<int, 2> SocketFds() const;
  int UpdateIntervalMs() const { return options_.updateIntervalMs; }
  // For a gate, which holds it: hands the datagrams built so far to the sockets.
  void SendBatches();
  // For a gate whose thread could not be started: the endpoint closes, with `error` to tell.
  void FailStart(std::string error);

  std::shared_ptr<NetPeer> GetPeerById(std::int32_t id) const;
  std::shared_ptr<NetPeer> FirstPeer() const;
  std::vector<std::shared_ptr<NetPeer>> ConnectedPeers() const;
  std::size_t ConnectedPeersCount() const;
  // Whether the peer list or the refusals hold any peer.
  bool HasPeers() const;
  TransportStatistics Statistics() const;

  void InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void RunUpdate();
  void SetDatagramTap(DatagramTap tap);

  // Client: forgets any current connection silently and starts a new attempt.
  std::shared_ptr<NetPeer> Connect(const Endpoint& server, std::span<const std::uint8_t> data);

  // The host whose service pass (innermost, when one serves another) runs on the calling
  // thread, or null. Its callbacks run inside that pass, so it is alive while they run.
  static NetHost* ServingOnThisThread();
  // Whether the peer is (or was) one of this host's; reads no reference count.
  bool Owns(const NetPeer& peer) const {
    return !peer.host_.owner_before(self_) && !self_.owner_before(peer.host_);
  }

  // Called through NetPeer and ConnectionRequest.
  bool Send(NetPeer& peer, std::span<const std::uint8_t> data, DeliveryMethod method);
  SendRoom QueueRoom(const NetPeer& peer) const;
  // What a message of `size` bytes sent with `method` counts against the queued budget while
  // it waits (0 for one no send would take).
  static std::size_t QueuedCost(std::size_t size, DeliveryMethod method);
  void Disconnect(NetPeer& peer, std::span<const std::uint8_t> data);
  void DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data);
  std::shared_ptr<NetPeer> Accept(ConnectionRequest& request);
  void Reject(ConnectionRequest& request, std::span<const std::uint8_t> data);
  bool IsAnswered(const ConnectionRequest& request) const;
  std::vector<std::uint8_t> RequestData(const ConnectionRequest& request) const;
  std::int64_t RequestConnectTime(const ConnectionRequest& request) const;

 private:
  friend class PeerSink;

  // Passes one public call through the gate, when the host has one.
  class [[nodiscard]] Entry {
   public:
    explicit Entry(const NetHost& host)
        : gate_(host.gate_ != nullptr && host.gate_->Enter() ? host.gate_ : nullptr) {}
    ~Entry() {
      if (gate_ != nullptr) gate_->Leave();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Gate* gate_;
  };

  // Receive, timers, flush; `full` forces the update of every peer's timers.
  void ServicePass(bool full);
  void ReceiveFrom(UdpSocket& socket);
  // Since when a socket has held datagrams that the passes left unread (kNoBacklog: a pass
  // emptied it), when the window of this thread's work being checked began, with its CPU
  // time then, and whether the endpoint was found behind since.
  struct Backlog {
    std::int64_t sinceMs;
    std::int64_t windowMs;
    std::int64_t cpuUs;
    bool behind;
  };
  // A pass left datagrams in the socket: tells the inbound share when that has lasted a slice
  // of this thread's work.
  void NoteBacklog(Backlog& backlog);
  // The time until which every datagram that reached the sockets has been read (the last time
  // each was found empty), at most `now`: a peer's silence counts from its last datagram to
  // here, so a relay behind on its reads never times out a peer whose datagrams wait unread.
  std::int64_t ReadThroughMs(std::int64_t now) const;
  // Marks the sockets that hold no datagram now as read through (one poll each).
  void NoteEmptySockets();

  // Receive path (NetHostReceive.cpp), in the fixed order: size, kind, state, sender, work.
  void ProcessDatagram(std::span<const std::uint8_t> data, const Endpoint& from);
  // Answers a datagram of an endpoint without a peer in both numberings' readings; false
  // when neither reads it.
  bool AnswerEitherReading(std::span<const std::uint8_t> data, const Endpoint& from);
  void HandleDisconnect(NetPeer* peer, std::span<const std::uint8_t> data, const Endpoint& from,
                        Dialect dialect);
  void HandlePeerNotFound(NetPeer* peer, std::span<const std::uint8_t> data, const Endpoint& from,
                          Dialect dialect);
  void ProcessPeerPacket(NetPeer& peer, std::span<const std::uint8_t> data, PacketProperty property,
                         bool inner);
  void ProcessMerged(NetPeer& peer, std::span<const std::uint8_t> data);
  void ProcessChanneled(NetPeer& peer, std::span<const std::uint8_t> data, PacketProperty property);
  void ProcessAck(NetPeer& peer, std::span<const std::uint8_t> data);
  void ProcessPong(NetPeer& peer, std::span<const std::uint8_t> data);
  // A reliable channel's packet due for delivery: whole, fragment, or ReliableMerged items.
  void DeliverReliable(NetPeer& peer, std::span<const std::uint8_t> packet);
  // `admitted`: already counted against the inbound budgets (a reliable packet's messages
  // are when the packet is taken).
  void DeliverMessage(NetPeer& peer, std::span<const std::uint8_t> message, std::uint8_t channelId,
                      bool admitted);

  // Peers and requests (NetHost.cpp); what the handshake asks of the host (HandshakeHost).
  std::weak_ptr<NetHost> Handle() override { return weak_from_this(); }
  std::shared_ptr<NetPeer> CreatePeer(const Endpoint& remote, Dialect dialect) override;
  // Unlists the peer (every trace of it in the table), remembers its numbering and tears it
  // down (ReleasePeer()).
  void RemovePeer(NetPeer& peer) override;
  void ReplacePeer(NetPeer& peer) override;
  // The one teardown of a peer leaving the table (removed, or the endpoint stopping): it is
  // disconnected and gives back what it holds (DropQueues()).
  void ReleasePeer(NetPeer& peer);
  // Gives back what the peer's connection holds: its channels' and queues' packets, the
  // reassembly and queued budgets, its share of the merge buffer.
  void DropQueues(NetPeer& peer);
  void EndConnection(NetPeer& peer, DisconnectReason reason, std::span<const std::uint8_t> data,
                     bool sendDisconnect, bool raiseEvent);
  void StartShutdown(NetPeer& peer, std::span<const std::uint8_t> data) override;

  // Send path (NetHostSend.cpp).
  // A full update serves the peers whose timers are due and those with something to send;
  // otherwise, unless the update period has passed, only the latter.
  void Update(bool full);
  // Serves the peers with something to send (channel sends, unreliable queue, merge).
  void FlushDirty(std::int64_t now);
  void UpdatePeer(NetPeer& peer, std::int64_t now) override;
  void UpdateConnected(NetPeer& peer, std::int64_t now);
  // The earliest time at which UpdatePeer() would do anything for the peer (no later: a peer
  // served early is only served again).
  std::int64_t NextDueMs(const NetPeer& peer, std::int64_t now) const;
  // Lists a listed peer for the next full update: something gave it work no timer covers.
  void ScheduleNow(const NetPeer& peer);
  // Channel sends, unreliable queue and merge flush of one connected peer.
  void FlushPeer(NetPeer& peer, std::int64_t now);
  void SendPing(NetPeer& peer, std::int64_t now);
  // Address proof of accepted peers (NetHostProof.cpp).
  // Pings an unproven peer that has anything of ours waiting (data, acks of its sequenced
  // data) or in flight, so that its pong, the proof, comes at once rather than after the
  // first periodic ping; again after growing waits while no pong proves.
  void AskForProof(NetPeer& peer, std::int64_t now);
  // Once it has been pinged, the latest ping goes again with its sequence (asking a client
  // that missed it moves no proof window on), and the waits before the next start over.
  void AskAgainForProof(NetPeer& peer) override;
  // When the next early ping that asks for the proof is due (max: none is).
  std::int64_t ProofPingDueMs(const NetPeer& peer, std::int64_t now) const;
  // A pong of the unproven peer: the proof when it echoes one of the pings sent to it while
  // unproven (the latest kProofPingWindow), else a guess.
  void CheckProof(NetPeer& peer, std::uint16_t sequence);
  // The proof arrived: what was withheld leaves now, not at its resend time.
  void ProveAddress(NetPeer& peer);
  void SendThroughMerge(NetPeer& peer, std::span<const std::uint8_t> packet);
  void FlushMerge(NetPeer& peer);
  // Flushes the merge buffer for whichever peer it holds packets of.
  void FlushMergeOwner();
  void SendToPeer(NetPeer& peer, std::span<const std::uint8_t> packet) override;
  void SendRaw(const Endpoint& to, std::span<const std::uint8_t> packet, NetPeer* peer) override;
  void SendSmall(const Endpoint& to, Dialect dialect, PacketProperty property, NetPeer* peer);
  enum class SendRefusal { None, TooLarge, OverBudget };
  SendRefusal EnqueueMessage(NetPeer& peer, std::span<const std::uint8_t> data,
                             DeliveryMethod method);
  // A message that must arrive could not be queued: the peer takes no more sends and is
  // disconnected, with options_.sendBudgetDisconnectData, by EndCutOffPeers().
  void CutOff(NetPeer& peer);
  // Called where events may be raised: at the start of a service pass or update.
  void EndCutOffPeers();

  // Events.
  void RaiseConnected(const std::shared_ptr<NetPeer>& peer) override;
  bool RaiseConnectionRequest(const std::shared_ptr<ConnectionRequest>& request) override;
  void ReadAhead() override;
  void RaiseDisconnected(const std::shared_ptr<NetPeer>& peer, DisconnectReason reason,
                         std::span<const std::uint8_t> data);
  void BadInput(std::string_view reason, std::string_view field, const Endpoint& from) override;
  // Inbound budgets (NetHostInbound.cpp, InboundBudget). Counts `messages` and `bytes` of the
  // peer: false when they must not be taken (a reliable packet waits for its resend, anything
  // else is dropped); past the harder limit the peer is disconnected.
  bool AdmitInbound(NetPeer& peer, std::size_t messages, std::size_t bytes, bool reliable);
  // An Unreliable packet inside a Merged container of a server's peer: dropped at the cost of
  // a few counts (true) while its share is spent (InboundBudget::Shed()).
  bool ShedUnreliable(NetPeer& peer, std::span<const std::uint8_t> packet);
  // A reliable channel's packet new to its window: its messages against the budgets, a
  // fragment against the reassembly budget.
  bool AdmitReliable(NetPeer& peer, std::span<const std::uint8_t> packet);
  // Ends the connection of a peer whose acknowledged message cannot be delivered.
  void CutOffUndeliverable(NetPeer& peer, std::string_view why);
  std::int64_t Now() const { return clock_->MonotonicMs(); }

  const Role role_;
  const TransportOptions options_;
  const std::shared_ptr<IClock> clock_;
  // Set when started, before any peer exists: what Owns() compares a peer's host with.
  std::weak_ptr<NetHost> self_;

  Gate* gate_ = nullptr;

  ServerEvents serverEvents_;
  ClientEvents clientEvents_;
  DatagramTap tap_;
  UdpSocket socket4_;
  UdpSocket socket6_;
  std::uint16_t localPort_ = 0;
  bool running_ = false;
  bool inService_ = false;
  // Inside ReceiveFrom(): its receive slots are in use.
  bool receiving_ = false;
  std::string lastError_;

  std::unique_ptr<ReceiveBatch> receive_;
  // When the datagrams being processed were received: one clock read per receive batch (or
  // injected datagram) serves every per-message timer of the receive path.
  std::int64_t receivedMs_ = 0;
  // When each socket was last found empty.
  std::int64_t drained4Ms_ = 0;
  std::int64_t drained6Ms_ = 0;
  std::vector<SendBatch::Failure> sendFailures_;

  // The listed peers: by endpoint, by id and in the order they were added, their schedule,
  // the lingering and the peers waiting to be served or cut off.
  PeerTable peers_;
  TransportStatistics stats_;
  // The sockets' batches, and whether they leave on this thread or the sender thread's.
  SendPath send_;
  // Connect requests, their answers and refusals.
  Handshake handshake_{*this, role_ == Role::Server, options_, *clock_, peers_, stats_};

  PacketPool pool_;
  MergeBuffer merge_;
  SharedBudget reassembly_;
  SharedBudget queued_;
  std::vector<std::uint8_t> assembled_;
  std::vector<std::shared_ptr<NetPeer>> updateScratch_;
  std::vector<std::shared_ptr<NetPeer>> dirtyScratch_;
  std::int64_t lastFullUpdateMs_ = 0;
  // Each socket's (IPv4, IPv6).
  static constexpr std::int64_t kNoBacklog = std::numeric_limits<std::int64_t>::min();
  std::array<Backlog, 2> backlogs_{Backlog{kNoBacklog, 0, 0, false},
                                   Backlog{kNoBacklog, 0, 0, false}};
  std::vector<std::shared_ptr<NetPeer>> cutOffScratch_;
  TransportLog log_{*clock_, options_.badInputLogsPerSecond};
  InboundBudget inbound_{options_, stats_, log_};
};

}  // namespace platform::transport
