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
  // Sends refused, for any of the reasons below.
  std::uint64_t sendsRefused = 0;
  // ... because the peer's connection was ending or ended (a message that must arrive, to a
  // peer being cut off, is one of these).
  std::uint64_t sendsToEndedPeers = 0;
  // ... because the message is larger than its method carries (nothing fragments but
  // ReliableOrdered and ReliableUnordered).
  std::uint64_t sendsTooLarge = 0;
  // ... because an Unreliable or Sequenced message did not fit the queued budget: dropped, as
  // its method allows.
  std::uint64_t sendsOverBudget = 0;
  // Peers disconnected because a message that must arrive (the reliable methods) did not fit
  // the queued budget; each counts its refused send once.
  std::uint64_t peersCutOffOverBudget = 0;
  // Unreliable and Sequenced messages of a peer past its inbound budget, dropped before the
  // owner saw them; and those dropped for the endpoint's fair share of inbound work.
  std::uint64_t messagesDropped = 0;
  std::uint64_t messagesDroppedForShare = 0;
  // Reliable packets left unacknowledged (the sender sends them again) because the peer was
  // past its inbound budget, because of the endpoint's fair share, or because the message's
  // parts would not fit the reassembly budget.
  std::uint64_t reliableDeferred = 0;
  std::uint64_t reliableDeferredForShare = 0;
  std::uint64_t fragmentsDeferred = 0;
  // Slices of the endpoint's fair share in which it was enforced (the endpoint was behind);
  // outside them nothing is refused for the share.
  std::uint64_t shareEnforcedSlices = 0;
  // Peers disconnected for passing the harder inbound limit.
  std::uint64_t peersCutOff = 0;
  // Peers disconnected because an acknowledged message of theirs could not be delivered.
  std::uint64_t peersCutOffUndeliverable = 0;
  // Pings left unanswered because the peer's pongs for the second were spent.
  std::uint64_t pongsSkipped = 0;
  // Datagrams withheld from peers that had not yet shown their address is real.
  std::uint64_t sendsWithheld = 0;
  // With a sender thread: batches of datagrams handed to it, and the times the owner found
  // every slot in flight and waited for the oldest batch to leave.
  std::uint64_t sendBatchesHanded = 0;
  std::uint64_t sendQueueFullWaits = 0;
  // With a sender thread: passes that left peers' sends for a later pass because the thread
  // was that far behind (what they had to send stayed in their own queues meanwhile).
  std::uint64_t sendFlushesHeldBack = 0;

  // What the endpoint holds now (not counters): peers (connected or lingering), refused
  // requests kept for their repeats, pending requests, and the bytes its queued and
  // unacknowledged data and its incomplete messages hold.
  std::size_t peers = 0;
  std::size_t refusals = 0;
  std::size_t pendingRequests = 0;
  std::size_t queuedBytes = 0;
  std::size_t reassemblyBytes = 0;
};

}  // namespace platform::transport
