// The proof that an accepted peer's address is its own. A connect request's source can be
// forged, so until the proof a peer is sent no more than a few times what its address sent
// (unprovenSendFactor). Only the real endpoint receives our pings, and the first one's
// sequence starts where nobody can guess it: the pong that echoes one of the latest pings
// sent while unproven is the proof, whichever it is, since a client far away answers each
// ping after the next one has left; a wrong pong spends as many of those pings as it was
// checked against, so the odds of a blind pass stay those of 8 sequences in all. Nothing else
// counts: a ping, data or an ack from the address could have been written blind (acks name reliable
// sequences, which start at 0 by the protocol).
#include <algorithm>
#include <limits>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

namespace {

// Early pings that ask one peer for its proof: the first at once, then each after a longer
// wait, from the resend delay of a peer whose round trip is not known yet (none is before its
// proof) growing kProofPingGrowth times a wait up to the ping interval: 27, 81, 243 and 729
// ms, then a second. A lost ping or pong then costs a fraction of a second, not the periodic
// ping's second, and a client answers each of them: four leave within the first second, as
// many as it answers in a second (maxPongsPerSecond), the fifth after it. All the window's eight
// sequences go within about four seconds, so a client far away still answers one of them inside the
// window: only the periodic pings of one round trip leave after it.
constexpr std::uint8_t kMaxProofPings = kProofPingWindow;
constexpr int kProofPingGrowth = 3;
// A repeated request says the client had not seen the accept: the latest ping goes again
// and the waits start over from the second one (a resend delay times kProofPingGrowth), so its
// proof comes within a few resend delays of the repeat, while a client far away, repeating
// every half second until our accept reaches it, is sent four new pings a second at most.
constexpr std::uint8_t kProofBackoffAfterRepeat = 1;
// While nothing has come from the endpoint since its accept, the second to the fourth early
// pings follow a copy of the accept: a client whose accept was lost sits waiting for it, ignores
// the pings, and would repeat its request only half a second later (a client that has it
// ignores the copy). Each copy goes only where the allowance still keeps the pings' reserve and
// the Disconnect's.
constexpr std::uint8_t kAcceptCopies = 3;

std::int64_t ProofPingWaitMs(std::uint8_t backoff, int pingIntervalMs) {
  std::int64_t wait = kInitialResendDelayMs;
  for (std::uint8_t i = 0; i < backoff && wait < pingIntervalMs; ++i) wait *= kProofPingGrowth;
  return std::min<std::int64_t>(wait, pingIntervalMs);
}

// The sequences a connection's wrong pongs may cover together before it ends. A pong is
// checked against the pings whose pong still proves (kProofPingWindow at most), and a wrong
// one spends that many: a forger that cannot see the pings then hits one with odds of this
// many in 16,383 over all its guesses, however it spreads them (many early, while few pings
// are out, or one once the window is full). A client sends no wrong pong (it answers only
// pings newer than the last it answered, and any ping in the window proves), so it keeps the
// whole window.
constexpr std::uint8_t kProofGuessBudget = kProofPingWindow;

}  // namespace

std::int64_t NetHost::ProofPingDueMs(const NetPeer& peer, std::int64_t now) const {
  const auto& c = *peer.conn_;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  if (c.proofPings >= kMaxProofPings || c.proofUnheard >= kProofPingWindow) return kNever;
  bool waiting = c.withheld || !c.unreliable.Empty() ||
                 (c.busyChannels & (SequencedChannelBit(0) | SequencedChannelBit(1))) != 0;
  for (const auto& channel : c.reliable) waiting = waiting || (channel && channel->AwaitsAcks());
  if (!waiting) return kNever;
  if (c.proofPings == 0) return now;
  return c.proofAskedMs + ProofPingWaitMs(c.proofBackoff, options_.pingIntervalMs);
}

void NetHost::AskForProof(NetPeer& peer, std::int64_t now) {
  if (now < ProofPingDueMs(peer, now)) return;
  auto& c = *peer.conn_;
  const bool unheard = c.lastPacketMs <= c.proofAskedMs && c.proofUnheard == c.proofWindow;
  if (unheard && c.proofPings > 0 && c.proofPings <= kAcceptCopies &&
      c.sendBudget >= c.acceptPacket.size() + kProofPingReserve + kShutdownReserve) {
    SendToPeer(peer, c.acceptPacket);
  }
  if (c.proofPings > 0 && c.proofBackoff < kMaxProofPings) c.proofBackoff++;
  c.proofPings++;
  SendPing(peer, now);
}

void NetHost::AskAgainForProof(NetPeer& peer) {
  auto& c = *peer.conn_;
  const auto now = Now();
  // The repeat is word from the endpoint: its accept's allowance pays for these asks.
  c.proofUnheard = 0;
  if (c.proofWindow > 0) {
    std::array<std::uint8_t, kPingSize> ping{};
    WritePing(peer.dialect_, ping, peer.connectionNumber_, c.pingSequence);
    SendToPeer(peer, ping);
    c.proofAskedMs = now;
    c.proofBackoff = std::min(c.proofBackoff, kProofBackoffAfterRepeat);
  } else {
    AskForProof(peer, now);
  }
  // Its next early ping may now come before the peer's timer.
  peers_.MarkDirty(peer);
}

void NetHost::CheckProof(NetPeer& peer, std::uint16_t sequence) {
  auto& c = *peer.conn_;
  // Our ping sequences only move forward, one by one, so the window is the last few below
  // the current one, less what the wrong pongs so far have spent; a pong to a ping not sent
  // yet is a guess.
  const int window = std::min<int>(c.proofWindow, kProofGuessBudget - c.proofGuessed);
  const int age = RelativeSequence(c.pingSequence, sequence);
  if (age >= 0 && age < window) return ProveAddress(peer);
  // A pong to one of our pings that left the window is a client's late answer, not a guess
  // (and no proof): it spends nothing, so a client behind a slow or backlogged link is not
  // ended by it, and a forger gains nothing by naming such pings since they never prove.
  if (age >= window && age < RelativeSequence(c.pingSequence, c.proofPingStart)) return;
  // A pong before any ping still counts, so that wrong pongs always end the connection.
  c.proofGuessed = static_cast<std::uint8_t>(c.proofGuessed + std::max(window, 1));
  peer.guessedAt_ = true;
  if (c.proofGuessed < kProofGuessBudget) return;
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
