#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/transport/wire/Clock.h"
#include "platform/transport/wire/Dialect.h"

namespace platform::transport {

// Whether an endpoint's send calls may leave its owner's thread (TransportOptions::sendThread).
enum class SendThreadUse : std::uint8_t { Off, WhileBehind, Always };

// Settings of one transport endpoint, server or client. Times in milliseconds. The defaults
// are the game clients' library defaults, except where a comment says otherwise.
struct TransportOptions {
  int updateIntervalMs = 15;
  int pingIntervalMs = 1000;
  int disconnectTimeoutMs = 5000;
  // Client: period of connect request retries and how many are sent before giving up.
  int reconnectDelayMs = 500;
  int maxConnectAttempts = 10;
  // Period of Disconnect resends until ShutdownOk arrives (bounded by disconnectTimeoutMs).
  int shutdownResendMs = 300;

  // The kernel's send calls on a thread of the endpoint's own (SendPath, DatagramSender):
  // Off, the owner makes them all; WhileBehind, the passes that find the owner behind on its
  // reads hand their batches of datagrams over, so that the send path (on loopback also the
  // delivery into the receivers' sockets) runs on another core while the owner reads; Always,
  // every batch is handed over. Everything else stays on the owner's thread. A handed batch
  // leaves shortly after its pass rather than within it; Stop() sends what was handed before
  // it closes the sockets.
  SendThreadUse sendThread = SendThreadUse::Off;
  bool ipv6Enabled = true;
  bool disconnectOnUnreachable = false;

  // Client: the numbering spoken to the server. A server picks it per endpoint from the
  // first byte of the connect request and ignores this.
  Dialect clientDialect = Dialect::V1;
  // Server: an endpoint that has no peer and whose packet does not tell the two numberings
  // apart gets a PeerNotFound in each numbering that reads the packet as one to answer; this
  // numbering's comes first, and is the only one when the packet is a single byte.
  Dialect unknownEndpointDialect = Dialect::V1;

  // Budgets against hostile or broken remotes.
  std::size_t maxPendingRequests = 256;
  std::size_t maxPeers = 4096;
  // Queued and unacknowledged data counts what it really holds: a waiting message its own
  // bytes and a 2-byte length, one in flight its bytes up to 256 and a pooled 1,440-byte
  // buffer above. Each peer may always hold its reserve; above that it grows to its limit
  // while the endpoint's total allows. A message that must arrive and does not fit ends the
  // connection (DisconnectPeerCalled, its Disconnect carrying sendBudgetDisconnectData); an
  // Unreliable or Sequenced one is dropped.
  std::size_t maxQueuedBytesPerPeer = 8u << 20;
  std::size_t queuedBytesReservePerPeer = 128u << 10;
  // 0: maxPeers times a sixteenth of the per-peer limit (512 KiB by default, 2 GiB for 4,096
  // peers), so that every peer at once can hold a newcomer's snapshot of half a megabyte.
  std::size_t maxQueuedBytesTotal = 0;
  std::vector<std::uint8_t> sendBudgetDisconnectData;
  // Incomplete fragmented messages, counted and shared the same way.
  std::size_t maxReassemblyBytesPerPeer = 4u << 20;
  std::size_t reassemblyBytesReservePerPeer = 128u << 10;
  std::size_t maxReassemblyBytesTotal = 64u << 20;
  // An incomplete message is forgotten this long after its first part arrived.
  int reassemblyTimeoutMs = 30000;
  // Caps bad-input log lines per second for the whole endpoint; the rest are only counted.
  int badInputLogsPerSecond = 10;

  // Inbound work per peer, counted in one-second windows over the messages it hands the
  // owner (after reassembly; an empty message counts as one). Past the first pair the peer's
  // messages are dropped for the rest of the window; past the second it is disconnected
  // (DisconnectPeerCalled), its Disconnect carrying floodDisconnectData. A game client sends
  // tens to a few hundred messages a second; one loopback client of the ping-pong and echo
  // benches, with one message in flight, about 26,000. A flood of Merged datagrams of 255
  // one-byte messages reaches the second limit within a fraction of a second. Events reach
  // the owner inside the receive call, so no inbound queue needs a budget of its own.
  int maxInboundMessagesPerSecond = 64'000;
  std::size_t maxInboundBytesPerSecond = 16u << 20;
  int disconnectInboundMessagesPerSecond = 256'000;
  std::size_t disconnectInboundBytesPerSecond = 64u << 20;
  std::vector<std::uint8_t> floodDisconnectData;
  // A reliable packet past these limits (or the endpoint's share below) is not acknowledged,
  // so its sender sends it again later; only Unreliable and Sequenced messages are dropped.
  //
  // Inbound work of the whole endpoint: what its owner's thread can afford, shared fairly
  // among the peers in short slices (InboundShare), so that peers each staying under their
  // own limits cannot crowd out the rest. It is enforced only while the endpoint is behind
  // (a socket left holding datagrams for a slice in which the owner's thread was mostly at
  // work) and for one slice after; otherwise nothing is refused for it. Each peer may always
  // take its floor (this divided by the peers); above it, the max-min fair share of what the
  // others leave; what a peer takes past its share is owed from its next slices. The defaults
  // stay above the busiest honest loads measured (a ping-pong of 500 clients, a relay of
  // 1,000 players at 30 events a second, each relayed to 7) and below what keeps one thread
  // busy at once (200 peers each sending 60,000 area events a second).
  std::size_t maxInboundMessagesTotalPerSecond = 1'000'000;
  std::size_t maxInboundBytesTotalPerSecond = 128u << 20;
  // Until a peer has proven that its address is its own, it is sent at most this many times
  // the bytes its endpoint sent; the rest waits for the proof, so a forged source cannot turn
  // the server into a reflector. The proof is its pong to one of the latest pings sent to it
  // since its accept (kProofPingWindow), whose sequences start where a forger cannot guess
  // them, so a client whose round trip is longer than the ping interval is proven too; no
  // other packet counts, since one written blind could pass for it. A pong to no such ping
  // spends as many of them as it was checked against, and the connection ends once the 8 are
  // spent: a blind forger passes with odds of 8 in 16,383 in all.
  int unprovenSendFactor = 3;
  // Pongs per peer per second; a client pings once a second.
  int maxPongsPerSecond = 4;
  // Refused connect requests are kept apart from the peers, for their reject repeats, up to
  // this many; past it a refusal's reject is sent once and nothing is kept.
  std::size_t maxRefusals = 1024;

  // Null means SystemClock().
  std::shared_ptr<IClock> clock;

  // Throws std::invalid_argument naming the first setting out of range.
  void Validate() const;
  // maxQueuedBytesTotal, or what 0 stands for.
  std::size_t QueuedBytesTotal() const {
    if (maxQueuedBytesTotal != 0) return maxQueuedBytesTotal;
    return std::max(maxPeers, std::size_t{16}) * (maxQueuedBytesPerPeer / 16);
  }
};

}  // namespace platform::transport
