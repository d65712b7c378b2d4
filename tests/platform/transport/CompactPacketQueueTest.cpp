#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/transport/CompactPacketQueue.h"
#include "platform/transport/Limits.h"

namespace platform::transport {
namespace {

std::vector<std::uint8_t> PacketOf(std::size_t n) {
  // Sizes from 1 to a whole datagram, bytes that name the packet.
  std::vector<std::uint8_t> packet(1 + (n * 37) % kMaxDatagramSize);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(n + i);
  return packet;
}

// A queue that is never emptied moves its storage forward now and then; a queue that
// empties starts again. Either way every packet comes out whole and in order.
TEST(CompactPacketQueue, KeepsOrderAndBytesWhileItFillsDrainsAndMovesItsStorage) {
  struct Case {
    const char* name;
    int pushesPerRound;
    int popsPerRound;
  };
  const Case cases[] = {
      {"never drained: more pushed than taken each round", 3, 2},
      {"drained every round", 5, 5},
      {"a long backlog taken one at a time", 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactPacketQueue queue;
    std::deque<std::vector<std::uint8_t>> model;
    std::size_t next = 0;
    for (int round = 0; round < 400; ++round) {
      for (int i = 0; i < c.pushesPerRound; ++i) {
        model.push_back(PacketOf(next++));
        queue.Push(model.back());
      }
      for (int i = 0; i < c.popsPerRound && !model.empty(); ++i) {
        ASSERT_FALSE(queue.Empty());
        const auto front = queue.Front();
        ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front())
            << "round " << round;
        queue.Pop();
        model.pop_front();
      }
      ASSERT_EQ(queue.Empty(), model.empty());
    }
    while (!model.empty()) {
      const auto front = queue.Front();
      ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front());
      queue.Pop();
      model.pop_front();
    }
    EXPECT_TRUE(queue.Empty());
    queue.Push(PacketOf(1));
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
  }
}

}  // namespace
}  // namespace platform::transport
