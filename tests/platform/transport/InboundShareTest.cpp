// The endpoint's fair share of inbound work, slice by slice, on its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/transport/InboundShare.h"

namespace platform::transport {
namespace {

// 100 messages and 100,000 bytes per 10 ms slice.
InboundShare MakeShare() {
  InboundShare share;
  share.Configure(10'000, 10'000'000, 10);
  return share;
}

// How many one-message offers of `offers` the slot gets through in the current slice.
std::size_t Offer(InboundShare& share, InboundShare::PeerSlot& slot, std::size_t offers) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < offers; ++i) taken += share.Admit(slot, 1, 10) ? 1 : 0;
  return taken;
}

// Starts the slice at `nowMs` with the endpoint behind, as a pass that found its socket full
// would report it.
void BehindAt(InboundShare& share, std::int64_t nowMs, std::size_t peers) {
  share.Advance(nowMs, peers);
  share.NoteBehind(nowMs);
}

// An endpoint that keeps up refuses nothing, however far one slice's bursts go past the
// budget: ten peers offering five budgets' worth of single messages and of 200-message
// packets in every slice. This used to cap each slice at the budget, so honest bursts waited
// for resends (or were dropped) while the owner's thread sat idle.
TEST(InboundShare, NothingIsRefusedWhileTheEndpointKeepsUp) {
  InboundShare share = MakeShare();
  std::vector<InboundShare::PeerSlot> peers(10);
  for (int slice = 0; slice < 20; ++slice) {
    share.Advance(slice * 10, peers.size());
    for (auto& slot : peers) {
      EXPECT_EQ(Offer(share, slot, 50), 50u) << "slice " << slice;
      EXPECT_TRUE(share.Admit(slot, 200, 2000)) << "slice " << slice;
    }
  }
  EXPECT_FALSE(share.Enforced());
  EXPECT_EQ(share.EnforcedSlices(), 0u);
}

// Once behind, the share holds for the rest of that slice and the whole next one; then for
// as long as each enforced slice is offered at least twice the budget (shedding a flood lets
// the owner keep up, but the flood goes on); it is lifted in the slice after one offered less,
// and a note does not outlive an idle spell.
TEST(InboundShare, TheShareHoldsFromBeingBehindWhileTheFloodGoesOn) {
  InboundShare share = MakeShare();
  InboundShare::PeerSlot slot;
  share.Advance(0, 1);
  share.NoteBehind(3);
  EXPECT_EQ(Offer(share, slot, 500), 100u);
  share.Advance(10, 1);
  EXPECT_TRUE(share.Enforced());
  EXPECT_EQ(Offer(share, slot, 500), 100u);
  share.Advance(20, 1);
  EXPECT_TRUE(share.Enforced()) << "the slice before was offered five budgets";
  EXPECT_EQ(Offer(share, slot, 150), 100u);
  share.Advance(30, 1);
  EXPECT_FALSE(share.Enforced());
  EXPECT_EQ(Offer(share, slot, 500), 500u);
  share.NoteBehind(35);
  share.Advance(1000, 1);
  EXPECT_FALSE(share.Enforced()) << "a note before an idle spell does not outlive it";
  EXPECT_EQ(share.EnforcedSlices(), 4u);
}

TEST(InboundShare, APeerAloneMayTakeTheWholeBudgetAndNoMoreWhenBehind) {
  InboundShare share = MakeShare();
  InboundShare::PeerSlot slot;
  BehindAt(share, 0, 1);
  EXPECT_EQ(Offer(share, slot, 500), 100u);
  BehindAt(share, 10, 1);
  EXPECT_EQ(Offer(share, slot, 500), 100u) << "the next slice has its budget anew";
}

// Ten light peers (3 messages a slice) beside two heavy ones (1,000 a slice): the light ones
// are always served in full, the heavy ones share what is left, and the slice stays within
// its budget once the shares are known.
TEST(InboundShare, LightPeersAreServedInFullBesideHeavyOnes) {
  InboundShare share = MakeShare();
  std::vector<InboundShare::PeerSlot> light(10);
  std::vector<InboundShare::PeerSlot> heavy(2);
  for (int slice = 0; slice < 20; ++slice) {
    BehindAt(share, slice * 10, light.size() + heavy.size());
    std::size_t total = 0;
    // The heavy peers come first in every slice, as a flood's datagrams would.
    std::vector<std::size_t> heavyTaken;
    for (auto& slot : heavy) heavyTaken.push_back(Offer(share, slot, 1000));
    for (auto& slot : light) {
      const std::size_t taken = Offer(share, slot, 3);
      EXPECT_EQ(taken, 3u) << "slice " << slice;
      total += taken;
    }
    for (const std::size_t taken : heavyTaken) total += taken;
    if (slice > 0) {
      EXPECT_LE(total, 100u) << "slice " << slice;
      EXPECT_EQ(heavyTaken[0], heavyTaken[1]) << "the heavy peers share alike";
      EXPECT_GE(heavyTaken[0], 30u) << "what the light ones leave goes to the heavy ones";
    }
  }
}

// A packet of 40 messages against a share of 20: it goes through whole, and what it took past
// the share is owed from the next slice, so the peer's rate stays at its share.
TEST(InboundShare, APacketPastTheShareIsTakenWholeAndOwed) {
  InboundShare share = MakeShare();
  std::vector<InboundShare::PeerSlot> peers(5);
  // A slice in which all five ask for more than a fifth sets each one's share to 20.
  BehindAt(share, 0, peers.size());
  for (auto& slot : peers) Offer(share, slot, 50);
  std::size_t admitted = 0;
  for (int slice = 1; slice <= 12; ++slice) {
    BehindAt(share, slice * 10, peers.size());
    EXPECT_EQ(share.CapMessages(), 20u);
    if (share.Admit(peers[0], 40, 400)) admitted += 40;
    for (std::size_t p = 1; p < peers.size(); ++p) Offer(share, peers[p], 50);
  }
  EXPECT_GE(admitted, 40u * 5);
  EXPECT_LE(admitted, 20u * 12 + 40);
}

// With more peers than the budget has messages, each still gets one message a slice.
TEST(InboundShare, EveryPeerKeepsAFloorWhenTheBudgetIsSpent) {
  InboundShare share = MakeShare();
  std::vector<InboundShare::PeerSlot> peers(300);
  BehindAt(share, 0, peers.size());
  for (auto& slot : peers) EXPECT_TRUE(share.Admit(slot, 1, 10));
  EXPECT_FALSE(share.Admit(peers[0], 1, 10));
}

// 200 peers each send one packet of 230 messages every 50 ms (2.5 slices of 20 ms), against
// a budget of 200,000 messages a second, beside a light peer. Each packet is far past the
// floor (20): it used to be taken whole because the peer had taken nothing yet in that
// slice, and what it owed was forgotten after one idle slice, so the endpoint took 3.1 times
// its budget and the light peer's messages queued behind. Now the packet is weighed whole and
// the debt is paid back slice by slice, idle or not: the endpoint stays within its budget
// (and one packet) and the light peer is served in full.
TEST(InboundShare, PacketsSpacedOutPastTheFloorDoNotEvadeTheBudget) {
  constexpr std::size_t kPeers = 200;
  constexpr std::size_t kPacket = 230;
  constexpr int kSliceMs = 20;
  InboundShare share;
  share.Configure(200'000, 32u << 20, kSliceMs);
  std::vector<InboundShare::PeerSlot> peers(kPeers);
  InboundShare::PeerSlot light;
  std::size_t admitted = 0;
  std::size_t lightTaken = 0;
  constexpr int kSeconds = 2;
  for (int ms = 0; ms < kSeconds * 1000; ms += 10) {
    share.Advance(ms, kPeers + 1);
    share.NoteBehind(ms);
    for (std::size_t p = 0; p < kPeers; ++p) {
      // Each peer at its own phase of the 50 ms period.
      if ((ms + static_cast<int>(p) * 10) % 50 != 0) continue;
      if (share.Admit(peers[p], kPacket, kPacket * 8)) admitted += kPacket;
    }
    if (ms % kSliceMs == 0) lightTaken += share.Admit(light, 1, 8) ? 1 : 0;
  }
  EXPECT_EQ(lightTaken, static_cast<std::size_t>(kSeconds * 1000 / kSliceMs));
  const double perSecond = static_cast<double>(admitted) / kSeconds;
  EXPECT_LE(perSecond, 200'000.0 * 1.05 + kPacket * 1000.0 / kSliceMs);
  EXPECT_GE(perSecond, 200'000.0 * 0.5) << "the budget is still spent on them";
}

}  // namespace
}  // namespace platform::transport
