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

TEST(InboundShare, APeerAloneMayTakeTheWholeBudgetAndNoMore) {
  InboundShare share = MakeShare();
  InboundShare::PeerSlot slot;
  share.Advance(0, 1);
  EXPECT_EQ(Offer(share, slot, 500), 100u);
  share.Advance(10, 1);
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
    share.Advance(slice * 10, light.size() + heavy.size());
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
  share.Advance(0, peers.size());
  for (auto& slot : peers) Offer(share, slot, 50);
  std::size_t admitted = 0;
  for (int slice = 1; slice <= 12; ++slice) {
    share.Advance(slice * 10, peers.size());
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
  share.Advance(0, peers.size());
  for (auto& slot : peers) EXPECT_TRUE(share.Admit(slot, 1, 10));
  EXPECT_FALSE(share.Admit(peers[0], 1, 10));
}

}  // namespace
}  // namespace platform::transport
