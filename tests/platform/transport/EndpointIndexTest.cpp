// The endpoint table every received datagram is looked up in. A lookup that misses a listed
// peer after some other peer left (a wrong shift on erase) would answer that peer's packets
// as a stranger's; the table is checked against a plain map through a long, deterministic
// churn of endpoints that share ports and addresses, so runs of colliding slots form.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "platform/transport/EndpointIndex.h"

namespace platform::transport {
namespace {

Endpoint Numbered(int n) {
  Endpoint e = n % 3 == 0 ? Endpoint::Loopback6(static_cast<std::uint16_t>(n / 7))
                          : Endpoint::Loopback4(static_cast<std::uint16_t>(n / 7));
  e.address[e.IsV6() ? 14 : 2] = static_cast<std::uint8_t>(n % 7);
  return e;
}

TEST(EndpointIndex, AgreesWithAMapThroughInsertsErasesAndGrowth) {
  // Stand-ins for peers: only their addresses are compared.
  std::vector<NetPeer*> peers(4096);
  std::vector<char> storage(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i] = reinterpret_cast<NetPeer*>(&storage[i]);
  }
  EndpointIndex table;
  std::map<int, NetPeer*> expected;
  std::mt19937 random(7);
  for (int step = 0; step < 20'000; ++step) {
    const int key = static_cast<int>(random() % 1500);
    const auto kind = random() % 3;
    if (kind < 2) {
      NetPeer* peer = peers[random() % peers.size()];
      table.Insert(Numbered(key), peer);
      expected[key] = peer;
    } else {
      const auto it = expected.find(key);
      NetPeer* listed = it == expected.end() ? nullptr : it->second;
      NetPeer* other = listed == peers[0] ? peers[1] : peers[0];
      EXPECT_FALSE(table.Erase(Numbered(key), other)) << "the entry names another peer";
      EXPECT_EQ(table.Erase(Numbered(key), listed), listed != nullptr);
      if (listed != nullptr) expected.erase(it);
    }
    ASSERT_EQ(table.Size(), expected.size()) << "step " << step;
    if (step % 500 == 0) {
      for (int k = 0; k < 1500; ++k) {
        const auto it = expected.find(k);
        ASSERT_EQ(table.Find(Numbered(k)), it == expected.end() ? nullptr : it->second)
            << "key " << k << " at step " << step;
      }
    }
  }
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(Numbered(1)), nullptr);
}

}  // namespace
}  // namespace platform::transport
