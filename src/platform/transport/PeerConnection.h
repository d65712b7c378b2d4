#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "platform/io/PerSecondWindow.h"
#include "platform/transport/InboundShare.h"
#include "platform/transport/channel/CompactPacketQueue.h"
#include "platform/transport/channel/FragmentAssembler.h"
#include "platform/transport/channel/ReliableChannel.h"
#include "platform/transport/channel/RoundTrip.h"
#include "platform/transport/channel/SequencedChannel.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {

class NetPeer;
struct PeerConnection;

// PeerConnection::busyChannels bits.
constexpr std::uint8_t ReliableChannelBit(std::size_t index) {
  return static_cast<std::uint8_t>(1u << index);
}
constexpr std::uint8_t SequencedChannelBit(std::size_t index) {
  return static_cast<std::uint8_t>(1u << (2 + index));
}

// The per-connection protocol state of a NetPeer; its host's owner thread's.
struct PeerConnection {
  // First what the periodic update of every peer reads, so that an idle peer costs it few
  // cache lines.
  std::int64_t lastPacketMs = 0;
  std::int64_t nextPingMs = 0;
  // Set by a send the socket refused as unreachable; handled by the next update.
  int unreachableErrno = 0;
  // Its place in the peer table's list of peers with something to send, -1 when not there.
  std::int32_t dirtyAt = -1;
  // The channels that may have something to send (an ack, queued or unacknowledged packets):
  // bit i for reliable[i], bit 2 + i for sequenced[i]. Set whenever a channel is given work,
  // cleared only by an update that left it with none, so the periodic update of every peer
  // skips idle channels without reading them.
  std::uint8_t busyChannels = 0;
  // Accepted but its address not yet proven its own: sends draw on sendBudget, and what does
  // not fit waits (unreliable and sequenced data stays queued, reliable packets are sent
  // again) until the proof arrives. The proof is the pong to one of the pings sent to it
  // while unproven, whose sequences start where a forger cannot guess them.
  bool unproven = false;
  // Something was withheld from it; the early pings that asked for the proof; the sequences
  // its pongs that echoed none of those pings were checked against while it was unproven.
  bool withheld = false;
  // A message that must arrive could not be queued: no more sends, the connection ends.
  bool cutOff = false;
  std::uint8_t proofPings = 0;
  std::uint8_t proofGuessed = 0;
  // The waits taken between the early pings since the first one or the latest repeat of its
  // request (each wait kProofPingGrowth times the one before), and the pings sent while
  // unproven since its endpoint was last heard from (a packet or a repeated request).
  std::uint8_t proofBackoff = 0;
  std::uint8_t proofUnheard = 0;
  // Pings sent while unproven, up to kProofPingWindow: the latest this many sequences, up
  // to pingSequence, are the ones whose pong proves the address.
  std::uint8_t proofWindow = 0;
  // The sequence before the first ping sent while unproven: the pings from there to
  // pingSequence are all the ones sent to it unproven.
  std::uint16_t proofPingStart = 0;
  // When it was last asked for the proof (a ping or a copy of one).
  std::int64_t proofAskedMs = 0;
  // Unreliable messages until the next flush, at their own size: a burst of them to many
  // peers then touches a few buffers, not a datagram buffer per message.
  CompactPacketQueue unreliable;
  FragmentAssembler fragments;
  // Then what every received message and every queued one reads: the inbound budget
  // (messages and bytes handed to the owner in the current one-second window) and the bytes
  // of queued messages held against the peer's budget.
  // Offered counts the harder limit reads (the window's count of messages, a refused reliable
  // packet as one, since its sender sends it again), and what was handed over, which the
  // first limit reads.
  io::PerSecondWindow<std::int64_t> inboundMessages;
  std::size_t inboundBytes = 0;
  int inboundAdmitted = 0;
  bool inboundThrottled = false;
  std::size_t inboundAdmittedBytes = 0;
  InboundShare::PeerSlot inboundShare;
  std::size_t queuedBytes = 0;

  // Its connection ended and it stays listed only for late packets (the peers' cap does not
  // count it): its place in the peer table's lingering list, oldest first.
  bool lingering = false;
  std::list<std::shared_ptr<NetPeer>>::iterator lingerPosition{};

  // Never reused within the endpoint: tells apart connections that held the same id.
  std::uint64_t serial = 0;
  std::int64_t connectTime = 0;

  // Pings, and the round trip they and the acks show.
  std::uint16_t pingSequence = 1;
  std::uint16_t remotePingSequence = 0;
  RoundTrip roundTrip;
  std::int64_t lastProbeMs = -1'000'000;

  // Disconnect resends; `budgeted` peers (refused requests) may send back no more bytes
  // than their endpoint sent, so a spoofed request cannot be amplified.
  std::int64_t shutdownStartMs = 0;
  std::int64_t lastShutdownMs = 0;
  // Written when the shutdown starts; an idle peer holds no buffer for it.
  std::vector<std::uint8_t> shutdownPacket;
  std::size_t shutdownSize = 0;
  bool budgeted = false;
  std::size_t sendBudget = 0;

  std::array<std::uint8_t, kConnectAcceptSize> acceptPacket{};

  // Pongs sent in the current one-second window.
  io::PerSecondWindow<std::int64_t> pongs;

  // Client side while connecting.
  std::vector<std::uint8_t> connectRequest;
  std::int64_t lastConnectMs = 0;
  int connectAttempts = 0;

  // Channels by id: 0 ReliableUnordered, 1 Sequenced, 2 ReliableOrdered, 3 ReliableSequenced.
  std::unique_ptr<ReliableChannel> reliable[2];
  std::unique_ptr<SequencedChannel> sequenced[2];
  std::uint16_t fragmentId = 0;
};

}  // namespace platform::transport
