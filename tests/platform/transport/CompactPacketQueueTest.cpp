#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/transport/channel/CompactPacketQueue.h"
#include "platform/transport/wire/Limits.h"

namespace platform::transport {
namespace {

std::vector<std::uint8_t> PacketOf(std::size_t n) {
  // Sizes from 1 to a whole datagram, bytes that name the packet.
  std::vector<std::uint8_t> packet(1 + (n * 37) % kMaxDatagramSize);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(n + i);
  return packet;
}

PacketPtr Buffer(PacketPool& pool, const std::vector<std::uint8_t>& bytes) {
  PacketPtr packet = pool.Acquire();
  std::copy(bytes.begin(), bytes.end(), packet->bytes.begin());
  packet->size = bytes.size();
  return packet;
}

// A queue that is never emptied moves its storage forward now and then; a queue that
// empties starts again. Either way every packet, small ones stored at their own size and
// large ones in their buffers, comes out whole and in order.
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
    PacketPool pool;
    CompactPacketQueue queue;
    std::deque<std::vector<std::uint8_t>> model;
    std::size_t next = 0;
    for (int round = 0; round < 400; ++round) {
      for (int i = 0; i < c.pushesPerRound; ++i) {
        model.push_back(PacketOf(next++));
        queue.Push(Buffer(pool, model.back()), pool);
      }
      for (int i = 0; i < c.popsPerRound && !model.empty(); ++i) {
        ASSERT_FALSE(queue.Empty());
        const auto front = queue.Front();
        ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front())
            << "round " << round;
        const PacketPtr popped = queue.Pop(pool);
        ASSERT_EQ(std::vector<std::uint8_t>(popped->View().begin(), popped->View().end()),
                  model.front());
        model.pop_front();
      }
      ASSERT_EQ(queue.Empty(), model.empty());
    }
    while (!model.empty()) {
      const PacketPtr popped = queue.Pop(pool);
      ASSERT_EQ(std::vector<std::uint8_t>(popped->View().begin(), popped->View().end()),
                model.front());
      model.pop_front();
    }
    EXPECT_TRUE(queue.Empty());
    queue.Push(Buffer(pool, PacketOf(1)), pool);
    queue.Push(Buffer(pool, PacketOf(100)), pool);
    queue.Clear(pool);
    EXPECT_TRUE(queue.Empty());
  }
}

// The blocks a long queue grows by are the host's: a drained queue gives them back, another
// queue takes them again, and the pool keeps no more idle ones than its cap.
TEST(CompactPacketQueue, ADrainedQueueGivesItsBlocksBackForAnyQueueToReuse) {
  PacketPool pool;
  const auto fill = [&](CompactPacketQueue& queue, std::size_t bytes) {
    for (std::size_t n = 0; n < bytes / 1000; ++n) {
      queue.Push(Buffer(pool, std::vector<std::uint8_t>(998, static_cast<std::uint8_t>(n))), pool);
    }
  };
  CompactPacketQueue first;
  fill(first, 1 << 20);
  EXPECT_EQ(pool.IdleBlockCount(), 0u);
  while (!first.Empty()) first.PopFront(pool);
  const std::size_t given = pool.IdleBlockCount();
  EXPECT_GE(given, (1u << 20) / kQueueBlockSize - 1);

  CompactPacketQueue second;
  fill(second, 256 << 10);
  EXPECT_LT(pool.IdleBlockCount(), given) << "the second queue took the first one's blocks";
  second.Clear(pool);
  EXPECT_EQ(pool.IdleBlockCount(), given);

  std::vector<CompactPacketQueue> many(PacketPool::kMaxIdleBlocks + 8);
  for (auto& queue : many) fill(queue, 2 * kQueueBlockSize);
  for (auto& queue : many) queue.Clear(pool);
  // Past its cap the pool keeps what a burst gave back while it may be needed again...
  const std::size_t burst = pool.IdleBlockCount();
  EXPECT_GT(burst, PacketPool::kMaxIdleBlocks);
  // ...and once a trim period has passed, gives back the blocks idle through all of it, a few
  // per call, down to its cap.
  std::int64_t now = 1'000;
  pool.Trim(now);
  EXPECT_EQ(pool.IdleBlockCount(), burst) << "nothing goes back before a period has passed";
  now += PacketPool::kTrimPeriodMs - 1;
  pool.Trim(now);
  EXPECT_EQ(pool.IdleBlockCount(), burst);
  now += 1;
  pool.Trim(now);
  EXPECT_EQ(pool.IdleBlockCount(),
            burst - std::min(burst - PacketPool::kMaxIdleBlocks, PacketPool::kMaxTrimPerCall));
  for (int i = 0; i < 100; ++i) pool.Trim(now);
  EXPECT_EQ(pool.IdleBlockCount(), PacketPool::kMaxIdleBlocks);
}

// Blocks taken again during a trim period were needed: only those idle through the whole
// period go back, and never the cap's.
TEST(CompactPacketQueue, APoolGivesBackOnlyTheBlocksIdleThroughAWholeTrimPeriod) {
  const std::size_t kept = PacketPool::kMaxIdleBlocks;
  struct Case {
    const char* name;
    std::size_t idle;      // blocks given back before the period
    std::size_t retaken;   // of them, taken again (and given back) within the period
    std::size_t expected;  // idle once trimmed
  };
  const Case cases[] = {
      {"idle past the cap, none needed", kept + 40, 0, kept},
      {"idle past the cap, some needed again", kept + 40, 30, kept + 30},
      {"all needed again", kept + 40, kept + 40, kept + 40},
      {"within the cap", kept - 10, 0, kept - 10},
  };
  std::int64_t now = 0;
  for (const Case& c : cases) {
    PacketPool fresh;
    std::vector<QueueBlockPtr> blocks;
    for (std::size_t i = 0; i < c.idle; ++i) blocks.push_back(fresh.AcquireBlock());
    for (auto& block : blocks) fresh.ReleaseBlock(std::move(block));
    blocks.clear();
    fresh.Trim(now);
    for (std::size_t i = 0; i < c.retaken; ++i) blocks.push_back(fresh.AcquireBlock());
    for (auto& block : blocks) fresh.ReleaseBlock(std::move(block));
    blocks.clear();
    now += PacketPool::kTrimPeriodMs;
    for (int i = 0; i < 10; ++i) fresh.Trim(now);
    EXPECT_EQ(fresh.IdleBlockCount(), c.expected) << c.name;
    // The next period takes the rest past the cap, since nothing needed them.
    now += PacketPool::kTrimPeriodMs;
    for (int i = 0; i < 10; ++i) fresh.Trim(now);
    EXPECT_EQ(fresh.IdleBlockCount(), std::min(c.idle, kept)) << c.name << ", a period later";
  }
}

bool Mapped(std::uint8_t* block) { return ::msync(block, kQueueBlockSize, MS_ASYNC) == 0; }

// What the pool gives back to the system is unmapped block for block, however it groups the
// unmappings, and what it keeps stays mapped: the blocks given back past those it holds idle
// go with the next trim; a trim period's blocks due to go back go the lowest in memory first.
TEST(CompactPacketQueue, APoolUnmapsExactlyTheBlocksItGivesBack) {
  PacketPool pool;
  const std::size_t held = PacketPool::kMaxIdleBlocksHeld;
  std::vector<QueueBlockPtr> blocks;
  std::vector<std::uint8_t*> kept, past;
  for (std::size_t i = 0; i < held + 40; ++i) {
    blocks.push_back(pool.AcquireBlock());
    (i < held ? kept : past).push_back(blocks.back().get());
  }
  for (auto& block : blocks) pool.ReleaseBlock(std::move(block));
  blocks.clear();
  EXPECT_EQ(pool.IdleBlockCount(), held);
  EXPECT_TRUE(std::all_of(past.begin(), past.end(), Mapped)) << "they wait for the next trim";

  std::int64_t now = 1'000;
  pool.Trim(now);
  EXPECT_TRUE(std::none_of(past.begin(), past.end(), Mapped));
  EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), Mapped));

  std::sort(kept.begin(), kept.end(), std::less<>());
  now += PacketPool::kTrimPeriodMs;
  pool.Trim(now);
  const std::size_t first = PacketPool::kMaxTrimPerCall;
  EXPECT_EQ(pool.IdleBlockCount(), held - first);
  EXPECT_TRUE(std::none_of(kept.begin(), kept.begin() + first, Mapped));
  EXPECT_TRUE(std::all_of(kept.begin() + first, kept.end(), Mapped));
  while (pool.IdleBlockCount() > PacketPool::kMaxIdleBlocks) pool.Trim(now);
  const auto stay = kept.end() - PacketPool::kMaxIdleBlocks;
  EXPECT_TRUE(std::none_of(kept.begin(), stay, Mapped));
  EXPECT_TRUE(std::all_of(stay, kept.end(), Mapped));
  // The ones it keeps are whole: a queue writes through them.
  for (std::size_t i = 0; i < PacketPool::kMaxIdleBlocks; ++i) {
    QueueBlockPtr block = pool.AcquireBlock();
    std::fill(block.get(), block.get() + kQueueBlockSize, std::uint8_t{7});
    blocks.push_back(std::move(block));
  }
}

}  // namespace
}  // namespace platform::transport
