#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "RoundTrips.h"
#include "platform/transport/channel/ReliableChannel.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CountingSink final : ChannelSink {
  void SendPacket(std::span<const std::uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
  }
  void DeliverPacket(std::span<const std::uint8_t>) override { ++delivered; }
  void ReleaseQueued(std::size_t) override {}
  void HoldQueued(std::size_t) override {}
  void CountResend() override { ++resends; }
  std::vector<Bytes> sent;
  std::size_t delivered = 0;
  std::size_t resends = 0;
};

struct LinkResult {
  std::int64_t doneMs = -1;
  std::size_t resends = 0;
  std::size_t dropped = 0;
};

// How the two ends are served. By default the receiver acks in the step its data arrives and
// the sender is served whenever it is due. With `ackRoundMs` the receiver acks once per round
// of that length, as a client whose update runs every 15 ms does; with `serveTickMs` the
// sender's timers (copies, probes, resends) are served only at the host's periodic update,
// and an ack that frees room or shows a loss at once, as NetHost does.
struct Pacing {
  int ackRoundMs = 0;
  int serveTickMs = 0;
};

// A sender and a receiver channel on one manual clock, joined by a link that delays each
// packet `delayMs` each way and drops a seeded share both ways, in order, as a long-distance
// path does. `count` messages are queued at once, as a newcomer's big message is.
LinkResult RunLink(std::uint32_t count, double loss, int delayMs, std::uint32_t seed,
                   Pacing pacing = {}) {
  // Pings of 100 ms: a resend delay of 235 ms (25 + 2.1 x 100).
  RoundTrip senderTrip = PingedRoundTrip({100});
  RoundTrip receiverTrip = PingedRoundTrip({100});
  PacketPool pool;
  CountingSink senderSink, receiverSink;
  ReliableChannel sender(2, true);
  ReliableChannel receiver(2, true);
  std::mt19937 random(seed);
  std::bernoulli_distribution drop(loss);
  struct InFlight {
    std::int64_t dueMs;
    Bytes bytes;
  };
  std::deque<InFlight> toReceiver, toSender;
  for (std::uint32_t i = 0; i < count; ++i) {
    PacketPtr p = pool.Acquire();
    std::fill_n(p->bytes.begin(), 4, 0);
    wire::StoreU32(&p->bytes[4], i);
    p->size = 1000;
    sender.Enqueue(std::move(p), pool);
  }
  LinkResult result;
  for (std::int64_t now = 0; now < 60'000; ++now) {
    ChannelIo senderIo{senderSink, pool, Dialect::V1, 0, now, senderTrip};
    ChannelIo receiverIo{receiverSink, pool, Dialect::V1, 0, now, receiverTrip};
    bool acked = false;
    while (!toSender.empty() && toSender.front().dueMs <= now) {
      sender.ProcessAck(toSender.front().bytes, senderIo);
      toSender.pop_front();
      acked = true;
    }
    bool serve = sender.NextDueMs(now, senderTrip) <= now;
    if (serve && pacing.serveTickMs > 0 && now % pacing.serveTickMs != 0) {
      serve = acked && (sender.HasWaiting() || sender.HasLost());
    }
    if (serve) sender.Update(senderIo);
    for (auto& p : senderSink.sent) {
      if (drop(random)) {
        ++result.dropped;
      } else {
        toReceiver.push_back({now + delayMs, std::move(p)});
      }
    }
    senderSink.sent.clear();
    while (!toReceiver.empty() && toReceiver.front().dueMs <= now) {
      const auto parsed = ParseChanneled(toReceiver.front().bytes);
      receiver.ProcessData(parsed->sequence, toReceiver.front().bytes, receiverIo);
      toReceiver.pop_front();
    }
    if (receiverSink.delivered == count && result.doneMs < 0) result.doneMs = now;
    if (pacing.ackRoundMs == 0 || now % pacing.ackRoundMs == 0) receiver.Update(receiverIo);
    for (auto& ack : receiverSink.sent) {
      if (drop(random)) {
        ++result.dropped;
      } else {
        toSender.push_back({now + delayMs, std::move(ack)});
      }
    }
    receiverSink.sent.clear();
    if (result.doneMs >= 0 && !sender.AwaitsAcks()) break;
  }
  result.resends = senderSink.resends;
  sender.Clear(pool);
  receiver.Clear(pool);
  return result;
}

// A 490-packet message through 1 %, 5 % and 10 % loss both ways, 50 ms each way and none,
// 20 seeds each: every packet arrives, nothing is resent on a clean link, and what is resent
// stays within a few times what the link dropped both ways. Copies of every packet entering
// the window's front after a loss resent 5.6, 4.0 and 2.8 times what was dropped at 1, 5 and
// 10 % (50 ms each way) and 4.3 times at 5 % without delay, for mean times of 995, 1359, 1554
// and 117 ms; the copies of the front's first places (four per percent lost) and of holes'
// resends resend 2.9, 2.7, 2.1 and 1.2 times, for 1000, 1312, 1486 and 51 ms.
TEST(LossyLink, ResendsWhatTheAcksShowMissing) {
  struct Case {
    double loss;
    int delayMs;
    double mostResentPerDropped;
    double mostMeanMs;
  };
  const Case cases[] = {
      {0.0, 50, 0.0, 750},   {0.0, 0, 0.0, 10},   {0.01, 50, 3.1, 1030},
      {0.05, 50, 3.0, 1450}, {0.05, 0, 1.5, 100}, {0.10, 50, 2.3, 1700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss * 100 << " % loss, " << c.delayMs << " ms");
    constexpr int kSeeds = 20;
    std::int64_t total = 0;
    std::size_t resends = 0, dropped = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      const auto r = RunLink(490, c.loss, c.delayMs, static_cast<std::uint32_t>(seed));
      ASSERT_GE(r.doneMs, 0) << "seed " << seed << ": the message never arrived whole";
      total += r.doneMs;
      resends += r.resends;
      dropped += r.dropped;
    }
    EXPECT_LE(static_cast<double>(resends), c.mostResentPerDropped * static_cast<double>(dropped))
        << resends << " resends for " << dropped << " dropped";
    EXPECT_LE(static_cast<double>(total) / kSeeds, c.mostMeanMs);
  }
}

// A lost packet at the window's front holds the whole window until its resend is
// acknowledged, and a lost ack of a whole burst until a probe asks again, so the front's
// holes bound the pace. The bounds are the mean times that copies of every packet entering the
// front after a loss gave on the same seeds, at about 4 resends per drop (1,359, 1,554, 736 and
// 877 ms; with a client's 15 ms ack rounds and the host's 15 ms timer pass, 1,441 and 1,695 ms).
// A hole's resend and a burst's first packet each going twice, a pass apart so that the peer
// answers the copy with an ack of its own, a packet overtaken within the reordering allowance
// going again an eighth of a round trip after the ack that showed it, the window's first
// places (four per percent lost) going twice and a lost ack of the first burst probed by the
// peer's round trip give 1,312, 1,486, 680, 752, 1,418 and 1,596 ms at 2.1 to 3.0 resends per
// drop; with one place per percent lost and no probe before the first ack they gave 1,338,
// 1,529, 692, 793, 1,442 and 1,643 ms at 1.8 to 2.1, slower than the bound with the client's
// ack rounds.
TEST(LossyLink, HoldsThePaceOfTheWindowFrontThroughLoss) {
  struct Case {
    double loss;
    int delayMs;
    Pacing pacing;
    double mostMeanMs;
    double mostResentPerDropped;
  };
  const Case cases[] = {
      {0.05, 50, {}, 1359, 3.0}, {0.10, 50, {}, 1554, 2.3},       {0.05, 25, {}, 736, 3.0},
      {0.10, 25, {}, 877, 2.3},  {0.05, 50, {15, 15}, 1441, 3.2}, {0.10, 50, {15, 15}, 1695, 2.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss * 100 << " % loss, " << c.delayMs
                                    << " ms, acks every " << c.pacing.ackRoundMs << " ms");
    constexpr int kSeeds = 20;
    std::int64_t total = 0;
    std::size_t resends = 0, dropped = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
      const auto r = RunLink(490, c.loss, c.delayMs, static_cast<std::uint32_t>(seed), c.pacing);
      ASSERT_GE(r.doneMs, 0) << "seed " << seed << ": the message never arrived whole";
      total += r.doneMs;
      resends += r.resends;
      dropped += r.dropped;
    }
    EXPECT_LE(static_cast<double>(total) / kSeeds, c.mostMeanMs);
    EXPECT_LE(static_cast<double>(resends), c.mostResentPerDropped * static_cast<double>(dropped))
        << resends << " resends for " << dropped << " dropped";
  }
}

}  // namespace
}  // namespace platform::transport
