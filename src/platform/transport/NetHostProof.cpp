// The proof that an accepted peer's address is its own. A connect request's source can be
// forged, so until the proof a peer is sent no more than a few times what its address sent
// (unprovenSendFactor). Only the real endpoint receives our pings, and the first one's
// sequence starts where nobody can guess it: the pong that echoes one of the latest pings
// sent while unproven is the proof, whichever it is, since a client far away answers each
// ping after the next one has left. Nothing else counts: a ping, data or an ack from the
// address could have been written blind (acks name reliable sequences, which start at 0 by
// the protocol).
#include <limits>

#include "platform/transport/NetHost.h"
#include "platform/transport/Packets.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/Sequence.h"

namespace platform::transport {

namespace {

// Early pings that ask one peer for its proof, one resend delay apart: a lost ping or pong
// costs a resend delay, not the periodic ping's second.
constexpr std::uint8_t kMaxProofPings = 3;
// Pongs that echo none of the pings sent while unproven, before the connection ends: a client
// sends none (it answers only pings newer than the last it answered, and any ping in the
// window proves), a forger must guess among 16,383 sequences.
constexpr std::uint8_t kMaxProofGuesses = 8;

}  // namespace

std::int64_t NetHost::ProofPingDueMs(const NetPeer& peer, std::int64_t now) const {
  const auto& c = *peer.conn_;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  if (c.proofPings >= kMaxProofPings) return kNever;
  bool waiting = c.withheld || !c.unreliable.Empty() ||
                 (c.busyChannels & (SequencedChannelBit(0) | SequencedChannelBit(1))) != 0;
  for (const auto& channel : c.reliable) waiting = waiting || (channel && channel->AwaitsAcks());
  if (!waiting) return kNever;
  return c.proofPings > 0 ? c.pingSentMs + c.resendDelayMs : now;
}

void NetHost::AskForProof(NetPeer& peer, std::int64_t now) {
  if (now < ProofPingDueMs(peer, now)) return;
  peer.conn_->proofPings++;
  SendPing(peer, now);
}

void NetHost::AskAgainForProof(NetPeer& peer) {
  const auto& c = *peer.conn_;
  if (c.proofWindow > 0) {
    std::array<std::uint8_t, kPingSize> ping{};
    WritePing(peer.dialect_, ping, peer.connectionNumber_, c.pingSequence);
    return SendToPeer(peer, ping);
  }
  AskForProof(peer, Now());
  peers_.MarkDirty(peer);
}

void NetHost::CheckProof(NetPeer& peer, std::uint16_t sequence) {
  auto& c = *peer.conn_;
  // Our ping sequences only move forward, one by one, so the window is the last few below
  // the current one; a pong to a ping not sent yet is a guess.
  const int age = RelativeSequence(c.pingSequence, sequence);
  if (age >= 0 && age < c.proofWindow) return ProveAddress(peer);
  if (++c.proofGuesses < kMaxProofGuesses) return;
  stats_.peersCutOff++;
  log_.Disconnected(peer.remote_, "pongs to no ping of ours");
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, {}, true, true);
}

void NetHost::ProveAddress(NetPeer& peer) {
  auto& c = *peer.conn_;
  c.unproven = false;
  c.sendBudget = 0;
  peer.reached_ = true;
  if (c.withheld) {
    for (auto& channel : c.reliable) {
      if (channel) channel->SendInFlightNow();
    }
    c.withheld = false;
  }
  peers_.MarkDirty(peer);
}

}  // namespace platform::transport
