#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "RoundTrips.h"
#include "Vectors.h"
#include "platform/transport/channel/CompactPacketQueue.h"
#include "platform/transport/channel/ReliableChannel.h"
#include "platform/transport/channel/SequencedChannel.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecordingSink final : ChannelSink {
  void SendPacket(std::span<const std::uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
  }
  void DeliverPacket(std::span<const std::uint8_t> p) override {
    delivered.emplace_back(p.begin(), p.end());
  }
  void ReleaseQueued(std::size_t bytes) override { released += bytes; }
  void HoldQueued(std::size_t bytes) override { held += bytes; }
  void CountResend() override { ++resends; }
  std::vector<Bytes> sent;
  std::vector<Bytes> delivered;
  std::size_t released = 0;
  std::size_t held = 0;
  int resends = 0;
};

TEST(SequenceArithmetic, RelativeDistanceAtTheWrapEdge) {
  EXPECT_EQ(RelativeSequence(0, 32767), 1);
  EXPECT_EQ(RelativeSequence(32767, 0), -1);
  EXPECT_EQ(RelativeSequence(10, 32760), 18);
  EXPECT_EQ(RelativeSequence(32760, 10), -18);
  EXPECT_EQ(RelativeSequence(16383, 0), 16383);
  EXPECT_EQ(RelativeSequence(16384, 0), -16384);
  EXPECT_EQ(NextSequence(32767), 0);
}

PacketPtr Message(PacketPool& pool, std::uint32_t value) {
  PacketPtr p = pool.Acquire();
  std::fill_n(p->bytes.begin(), 4, 0);
  wire::StoreU32(&p->bytes[4], value);
  p->size = 8;
  return p;
}

Bytes DataPacket(std::uint16_t sequence) {
  Bytes p{0x01, static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8), 2,
          0xaa};
  return p;
}

TEST(ReliableReceiver, AcksMatchTheObservedLibraryBehaviour) {
  PacketPool pool;
  RoundTrip roundTrip;
  RecordingSink sink;
  ChannelIo io{sink, pool, Dialect::V1, 0, 0, roundTrip};
  ReliableChannel channel(2, true);
  auto ackBits = [&] {
    sink.sent.clear();
    channel.Update(io);
    return sink.sent.empty() ? -1 : sink.sent.back()[4];
  };
  channel.ProcessData(0, DataPacket(0), io);
  EXPECT_EQ(ackBits(), 0x01);
  channel.ProcessData(0, DataPacket(0), io);  // duplicate: acked again, not delivered
  EXPECT_EQ(ackBits(), 0x01);
  channel.ProcessData(2, DataPacket(2), io);
  EXPECT_EQ(ackBits(), 0x05);
  EXPECT_EQ(sink.delivered.size(), 1u);
  channel.ProcessData(1, DataPacket(1), io);
  EXPECT_EQ(ackBits(), 0x07);
  ASSERT_EQ(sink.delivered.size(), 3u);
  EXPECT_EQ(sink.delivered[1], DataPacket(1));
  EXPECT_EQ(sink.delivered[2], DataPacket(2));
  EXPECT_EQ(ackBits(), -1) << "no ack without new data";
  // Too new (128 ahead of the window) and out of range sequences are dropped without an ack.
  EXPECT_FALSE(channel.ProcessData(3 + 128, DataPacket(131), io));
  EXPECT_FALSE(channel.ProcessData(32768, DataPacket(0), io));
  EXPECT_EQ(ackBits(), -1);
  pool.Release(nullptr);
  channel.Clear(pool);
}

// The first four bytes of each message the sink was handed (each item of a ReliableMerged
// packet), in order; empties the sink's deliveries.
void CollectValues(Dialect dialect, RecordingSink& sink, std::vector<std::uint32_t>& values) {
  for (const auto& d : sink.delivered) {
    const auto property = DecodeProperty(dialect, d[0]);
    if (property == PacketProperty::ReliableMerged) {
      for (std::size_t pos = 4; pos + 2 <= d.size();) {
        const std::size_t length = wire::LoadU16(&d[pos]);
        values.push_back(wire::LoadU32(&d[pos + 2]));
        pos += 2 + length;
      }
    } else {
      values.push_back(wire::LoadU32(&d[4]));
    }
  }
  sink.delivered.clear();
}

// Two reliable channels joined by a lossy, reordering in-memory link; returns the values
// delivered at the far end.
std::vector<std::uint32_t> Transfer(bool ordered, std::uint32_t count, std::uint32_t seed,
                                    Dialect dialect) {
  PacketPool pool;
  RoundTrip roundTrip;
  RecordingSink senderSink, receiverSink;
  ReliableChannel sender(ordered ? 2 : 0, ordered);
  ReliableChannel receiver(ordered ? 2 : 0, ordered);
  std::mt19937 random(seed);
  std::uint32_t queued = 0;
  std::vector<std::uint32_t> values;
  std::int64_t now = 0;
  for (int step = 0; step < 200'000 && values.size() < count; ++step, now += 10) {
    while (queued < count && queued < values.size() + 200) sender.Enqueue(Message(pool, queued++));
    ChannelIo senderIo{senderSink, pool, dialect, 0, now, roundTrip};
    ChannelIo receiverIo{receiverSink, pool, dialect, 0, now, roundTrip};
    sender.Update(senderIo);
    auto packets = std::move(senderSink.sent);
    senderSink.sent.clear();
    std::shuffle(packets.begin(), packets.end(), random);
    for (const auto& p : packets) {
      if (random() % 10 == 0) continue;  // lost
      const auto parsed = ParseChanneled(p);
      receiver.ProcessData(parsed->sequence, p, receiverIo);
    }
    CollectValues(dialect, receiverSink, values);
    receiver.Update(receiverIo);
    for (const auto& ack : receiverSink.sent) {
      if (random() % 10 != 0) sender.ProcessAck(ack, senderIo);
    }
    receiverSink.sent.clear();
  }
  sender.Clear(pool);
  receiver.Clear(pool);
  return values;
}

TEST(ReliableChannelLink, OrderedDeliveryAcrossTheSequenceWrapWithLoss) {
  for (auto dialect : {Dialect::V1, Dialect::V2}) {
    // 2.x packs several messages per sequence, so it needs more to wrap.
    const std::uint32_t count = dialect == Dialect::V1 ? 33'000 : 40'000;
    const auto values = Transfer(true, count, 99, dialect);
    ASSERT_EQ(values.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i) << "at " << i;
  }
}

TEST(ReliableChannelLink, UnorderedDeliveryAcrossTheWrapHasNoGapsOrDuplicates) {
  auto values = Transfer(false, 33'000, 5, Dialect::V1);
  ASSERT_EQ(values.size(), 33'000u);
  std::sort(values.begin(), values.end());
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
}

// What the sender counts as delivered (acknowledged without a gap) never passes what the
// receiver has handed on in order, over a link that loses and reorders packets and acks, in
// both numberings (2.x packs several queued messages into one sequence); once all is
// acknowledged it is every packet queued.
TEST(ReliableChannelLink, DeliveredNeverPassesWhatTheReceiverHandedOn) {
  for (auto dialect : {Dialect::V1, Dialect::V2}) {
    SCOPED_TRACE(dialect == Dialect::V1 ? "1.x" : "2.x");
    PacketPool pool;
    RoundTrip roundTrip;
    RecordingSink senderSink, receiverSink;
    ReliableChannel sender(2, true);
    ReliableChannel receiver(2, true);
    std::mt19937 random(17);
    constexpr std::uint32_t kCount = 5'000;
    std::uint32_t queued = 0;
    std::vector<std::uint32_t> values;
    bool lagged = false;
    for (std::int64_t now = 0; now < 2'000'000 && sender.Delivered() < kCount; now += 10) {
      while (queued < kCount && queued < values.size() + 200) {
        sender.Enqueue(Message(pool, queued++), pool);
      }
      EXPECT_EQ(sender.Queued(), queued);
      ChannelIo senderIo{senderSink, pool, dialect, 0, now, roundTrip};
      ChannelIo receiverIo{receiverSink, pool, dialect, 0, now, roundTrip};
      sender.Update(senderIo);
      auto packets = std::move(senderSink.sent);
      senderSink.sent.clear();
      std::shuffle(packets.begin(), packets.end(), random);
      for (const auto& p : packets) {
        if (random() % 10 == 0) continue;
        receiver.ProcessData(ParseChanneled(p)->sequence, p, receiverIo);
      }
      CollectValues(dialect, receiverSink, values);
      receiver.Update(receiverIo);
      for (const auto& ack : receiverSink.sent) {
        if (random() % 10 != 0) sender.ProcessAck(ack, senderIo);
      }
      receiverSink.sent.clear();
      ASSERT_LE(sender.Delivered(), values.size());
      lagged = lagged || sender.Delivered() < values.size();
    }
    EXPECT_EQ(values.size(), kCount);
    EXPECT_EQ(sender.Delivered(), kCount);
    EXPECT_TRUE(lagged) << "the acks never lagged: the link tested nothing";
    sender.Clear(pool);
    receiver.Clear(pool);
  }
}

// What a channel counts against its peer's budget follows each message from the queue (its
// own bytes and a length) into the window (its bytes, or a pooled buffer above 256) and back
// to nothing once acknowledged, in both numberings: 2.x packs several queued messages into
// one packet in flight, which may hold more or less than they did.
TEST(ReliableChannelLink, QueuedBytesFollowEachMessageAndReturnToNothing) {
  for (auto dialect : {Dialect::V1, Dialect::V2}) {
    SCOPED_TRACE(dialect == Dialect::V1 ? "1.x" : "2.x");
    PacketPool pool;
    RoundTrip roundTrip;
    RecordingSink senderSink, receiverSink;
    ReliableChannel sender(2, true);
    ReliableChannel receiver(2, true);
    constexpr std::uint32_t kCount = 600;
    const std::size_t payloads[] = {8, 60, 250, 300, 1000, kMaxChanneledPayload};
    std::size_t queued = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      PacketPtr p = Message(pool, i);
      p->size = kChanneledHeaderSize + payloads[i % std::size(payloads)];
      queued += CompactPacketQueue::HeldBytes(p->size);
      sender.Enqueue(std::move(p), pool);
    }
    std::vector<std::uint32_t> values;
    for (std::int64_t now = 0; now < 100'000 && values.size() < kCount; now += 10) {
      ChannelIo senderIo{senderSink, pool, dialect, 0, now, roundTrip};
      ChannelIo receiverIo{receiverSink, pool, dialect, 0, now, roundTrip};
      sender.Update(senderIo);
      ASSERT_GE(queued + senderSink.held, senderSink.released);
      for (const auto& p : senderSink.sent) {
        receiver.ProcessData(ParseChanneled(p)->sequence, p, receiverIo);
      }
      senderSink.sent.clear();
      CollectValues(dialect, receiverSink, values);
      receiver.Update(receiverIo);
      for (const auto& ack : receiverSink.sent) sender.ProcessAck(ack, senderIo);
      receiverSink.sent.clear();
    }
    ASSERT_EQ(values.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i);
    EXPECT_GT(senderSink.held, 0u) << "packets in flight held more than they did waiting";
    EXPECT_EQ(queued + senderSink.held, senderSink.released);
    EXPECT_FALSE(sender.HasPendingWork());
    sender.Clear(pool);
    receiver.Clear(pool);
  }
}

// A sender with `count` packets sent at time 0 and a receiver given the ones `arrives` lets
// through; the receiver's ack is handed back at `ackMs`.
struct LossyWindow {
  PacketPool pool;
  RecordingSink senderSink, receiverSink;
  ReliableChannel sender{2, true};
  ReliableChannel receiver{2, true};
  // Pings of 83 and 84 ms: a resend delay of 200 ms.
  RoundTrip roundTrip = PingedRoundTrip({83, 84});
  RoundTrip receiverTrip;

  ChannelIo SenderIo(std::int64_t now) {
    return {senderSink, pool, Dialect::V1, 0, now, roundTrip};
  }
  // Sends what is due at `now`; returns the sequences that left.
  std::vector<std::uint16_t> UpdateSender(std::int64_t now) {
    auto io = SenderIo(now);
    sender.Update(io);
    std::vector<std::uint16_t> sequences;
    for (const auto& p : senderSink.sent) sequences.push_back(ParseChanneled(p)->sequence);
    senderSink.sent.clear();
    return sequences;
  }
  void Deliver(std::uint16_t sequence, std::int64_t now) {
    ChannelIo io{receiverSink, pool, Dialect::V1, 0, now, receiverTrip};
    receiver.ProcessData(sequence, DataPacket(sequence), io);
  }
  void AckBack(std::int64_t now) {
    ChannelIo io{receiverSink, pool, Dialect::V1, 0, now, receiverTrip};
    receiver.Update(io);
    auto senderIo = SenderIo(now);
    for (const auto& ack : receiverSink.sent) ASSERT_TRUE(sender.ProcessAck(ack, senderIo));
    receiverSink.sent.clear();
  }
  ~LossyWindow() {
    sender.Clear(pool);
    receiver.Clear(pool);
  }
};

std::vector<std::uint16_t> Sequences(std::initializer_list<std::pair<int, int>> ranges) {
  std::vector<std::uint16_t> out;
  for (const auto& [from, to] : ranges) {
    for (int s = from; s <= to; ++s) out.push_back(static_cast<std::uint16_t>(s));
  }
  return out;
}

// One step of a lossy exchange: at `at`, `enqueue` new messages, the listed packets reach
// the receiver, its ack comes back if `ack`, and the sender's update sends exactly `sent`.
struct LossStep {
  std::int64_t at;
  std::uint32_t enqueue;
  std::vector<std::uint16_t> deliver;
  bool ack;
  std::vector<std::uint16_t> sent;
};

struct LossCase {
  const char* name;
  std::vector<LossStep> steps;
  bool allAcknowledged;
};

// The resend rules at a resend delay of 200 ms, twelve packets sent at 0 and acks that come
// back 100 ms after their packets left: a probe delay of 100 + 25 + 15 = 140 ms.
// What the window takes from the queue, byte for byte. For 2.x, small messages queued
// together leave in one ReliableMerged packet per sequence (each message's length, then its
// bytes after the header room) while the next fits the MTU with the margin; a fragment is never
// merged, and a large message leaves in a buffer of its own. For 1.x each message is a Channeled
// packet of its own.
TEST(ReliableSender, TheWindowTakesEachQueuedMessageInItsExactBytes) {
  const auto message = [](std::size_t payload, std::uint8_t fill, bool fragment = false) {
    Bytes m(kChanneledHeaderSize + payload, fill);
    std::fill_n(m.begin(), kChanneledHeaderSize, std::uint8_t{0});
    if (fragment) m[0] = kFragmentedBit;
    return m;
  };
  // Too large to join the two before it, small enough to go merged alone.
  const std::size_t big = kMtu - kChanneledHeaderSize - 10;
  const std::vector<Bytes> queued{message(2, 0xa1),
                                  message(1, 0xb2),
                                  message(big, 0xc3),
                                  message(30, 0xd4, true),
                                  message(3, 0xe5),
                                  message(5, 0xf6),
                                  message(kMaxDatagramSize - kChanneledHeaderSize, 0x17)};
  const std::uint8_t connection = 1, channel = 2;
  const auto header = [&](Dialect dialect, PacketProperty property, std::uint16_t sequence,
                          bool fragmented = false) {
    return Bytes{MakeHeader(dialect, property, connection, fragmented),
                 static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                 channel};
  };
  const auto merged = [&](std::uint16_t sequence, std::initializer_list<std::size_t> items) {
    Bytes p = header(Dialect::V2, PacketProperty::ReliableMerged, sequence);
    for (const std::size_t i : items) {
      const std::size_t length = queued[i].size() - kChanneledHeaderSize;
      p.push_back(static_cast<std::uint8_t>(length));
      p.push_back(static_cast<std::uint8_t>(length >> 8));
      p.insert(p.end(), queued[i].begin() + kChanneledHeaderSize, queued[i].end());
    }
    return p;
  };
  // The message's bytes with its header room written over: g++ 12 at -O3 reports a false
  // overread when the payload is appended to the four header bytes instead.
  const auto channeled = [&](Dialect dialect, std::uint16_t sequence, std::size_t i) {
    Bytes p = queued[i];
    const Bytes h = header(dialect, PacketProperty::Channeled, sequence, IsFragmented(p[0]));
    std::copy(h.begin(), h.end(), p.begin());
    return p;
  };
  struct Case {
    Dialect dialect;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {Dialect::V2,
       {merged(0, {0, 1}), merged(1, {2}), channeled(Dialect::V2, 2, 3), merged(3, {4, 5}),
        channeled(Dialect::V2, 4, 6)}},
      {Dialect::V1,
       {channeled(Dialect::V1, 0, 0), channeled(Dialect::V1, 1, 1), channeled(Dialect::V1, 2, 2),
        channeled(Dialect::V1, 3, 3), channeled(Dialect::V1, 4, 4), channeled(Dialect::V1, 5, 5),
        channeled(Dialect::V1, 6, 6)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialect == Dialect::V1 ? "1.x" : "2.x");
    PacketPool pool;
    RoundTrip roundTrip;
    RecordingSink sink;
    ReliableChannel sender(channel, true);
    for (const Bytes& m : queued) {
      PacketPtr p = pool.Acquire();
      std::copy(m.begin(), m.end(), p->bytes.begin());
      p->size = m.size();
      sender.Enqueue(std::move(p), pool);
    }
    ChannelIo io{sink, pool, c.dialect, connection, 0, roundTrip};
    sender.Update(io);
    ASSERT_EQ(sink.sent.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(sink.sent[i], c.expected[i]) << "packet " << i;
    }
    sender.Clear(pool);
  }
}

TEST(ReliableSender, ResendsWhatTheAcksShowLostAtOnceAndTheRestOnItsTimer) {
  const auto all = Sequences({{0, 11}});
  const auto allBut = [&](std::initializer_list<int> lost) {
    std::vector<std::uint16_t> out;
    for (const auto s : all) {
      if (std::find(lost.begin(), lost.end(), s) == lost.end()) out.push_back(s);
    }
    return out;
  };
  const LossCase cases[] = {
      {"a hole below later acks goes at once with a second copy a pass later, once per ack "
       "that shows it; its copies lost, the acks of packets sent after them show it again",
       {{0, 12, {}, false, all},
        {100, 0, allBut({2}), true, {2}},
        {101, 0, {}, false, {2}},
        {150, 0, {}, false, {}},
        {160, 6, {}, false, Sequences({{12, 17}})},
        {260, 0, Sequences({{12, 17}}), true, {2}},
        {261, 0, {}, false, {2}},
        {300, 0, {2}, true, {}}},
       true},
      {"a packet overtaken within the reordering allowance counts as lost an eighth of a round "
       "trip after the ack that showed it, not at its resend delay",
       {{0, 12, {}, false, all},
        {100, 0, allBut({10}), true, {}},
        {111, 0, {}, false, {}},
        {112, 0, {}, false, {10}},
        {113, 0, {}, false, {10}},
        {180, 0, {10}, true, {}}},
       true},
      {"packets with nothing acknowledged after them wait for their resend delay and go once",
       {{0, 12, {}, false, all},
        {100, 0, allBut({10, 11}), true, {}},
        {199, 0, {}, false, {}},
        {200, 0, {}, false, {10, 11}},
        {250, 0, {10, 11}, true, {}}},
       true},
      {"on a clean link the last packet sent, unanswered, waits for its resend delay",
       {{0, 12, {}, false, all},
        {100, 0, allBut({11}), true, {}},
        {199, 0, {}, false, {}},
        {200, 0, {}, false, {11}}},
       false},
      {"after a loss the last packet sent, unanswered, goes once more a round trip and a "
       "margin after it left, then only on its resend delay",
       {{0, 12, {}, false, all},
        {100, 0, allBut({2, 11}), true, {2}},
        {101, 0, {}, false, {2}},
        {120, 0, {2}, true, {}},
        {139, 0, {}, false, {}},
        {140, 0, {}, false, {11}},
        {339, 0, {}, false, {}},
        {340, 0, {}, false, {11}},
        {539, 0, {}, false, {}},
        {540, 0, {}, false, {11}}},
       false},
      {"a hole's resend unanswered goes once more a round trip and a margin later, then only on "
       "its resend delay",
       {{0, 12, {}, false, all},
        {100, 0, allBut({2}), true, {2}},
        {101, 0, {}, false, {2}},
        {239, 0, {}, false, {}},
        {240, 0, {}, false, {2}},
        {439, 0, {}, false, {}},
        {440, 0, {}, false, {2}},
        {639, 0, {}, false, {}},
        {640, 0, {}, false, {2}}},
       false},
      {"no copies on a clean link",
       {{0, 12, {}, false, all},
        {100, 0, all, true, {}},
        {110, 12, {}, false, Sequences({{12, 23}})}},
       false},
      {"packets entering the window after losses, while the holes' resends wait for their "
       "acks, go once; one lost among them goes again, with a copy, as soon as the acks of "
       "packets sent after it show it",
       {{0, 12, {}, false, all},
        {100, 0, allBut({2, 5, 8}), true, {2, 5}},
        {101, 0, {}, false, {2, 5}},
        {112, 0, {}, false, {8}},
        {113, 0, {}, false, {8}},
        {120, 30, {}, false, Sequences({{12, 41}})},
        {220, 0, Sequences({{2, 2}, {5, 5}, {8, 8}, {13, 41}}), true, {12}},
        {221, 0, {}, false, {12}},
        {300, 0, {12}, true, {}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossyWindow w;
    std::uint32_t next = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at);
      for (std::uint32_t i = 0; i < step.enqueue; ++i) w.sender.Enqueue(Message(w.pool, next++));
      for (const auto s : step.deliver) w.Deliver(s, step.at);
      if (step.ack) w.AckBack(step.at);
      EXPECT_EQ(w.UpdateSender(step.at), step.sent);
    }
    EXPECT_EQ(!w.sender.AwaitsAcks(), c.allAcknowledged);
    if (c.allAcknowledged) {
      EXPECT_EQ(w.receiverSink.delivered.size(), next);
    }
  }
}

// While no ack comes, each resend round waits twice as long as the one before, up to a cap
// well inside the disconnect timeout, and the resends never stop; the first ack brings the
// peer's own delay back.
TEST(ReliableSender, ResendsBackOffWhileAcksAreMissing) {
  LossyWindow w;
  w.roundTrip = RoundTrip();
  w.sender.Enqueue(Message(w.pool, 1));
  w.sender.Enqueue(Message(w.pool, 2));
  ASSERT_EQ(w.UpdateSender(0).size(), 2u);
  std::vector<std::int64_t> resentAt;
  for (std::int64_t now = 1; now <= 6000; ++now) {
    const auto sent = w.UpdateSender(now);
    if (!sent.empty()) {
      EXPECT_EQ(sent, (std::vector<std::uint16_t>{0, 1})) << "at " << now;
      resentAt.push_back(now);
    }
  }
  ASSERT_GE(resentAt.size(), 8u);
  EXPECT_EQ(resentAt[0], 27) << "the first resend keeps the peer's delay";
  EXPECT_EQ(resentAt[1], 54);
  for (std::size_t i = 2; i < resentAt.size(); ++i) {
    const auto gap = resentAt[i] - resentAt[i - 1];
    const auto before = resentAt[i - 1] - resentAt[i - 2];
    EXPECT_TRUE(gap == 2 * before || gap == 27 << LossRecovery::kMaxBackoffShift)
        << "gap " << gap << " after " << before;
  }
  EXPECT_GE(resentAt.back(), 6000 - (27 << LossRecovery::kMaxBackoffShift))
      << "still resending at the end";
  // Far fewer copies than a resend every 27 ms (222 in 6 s).
  EXPECT_LT(resentAt.size(), 20u);
  // One packet arrives and is acknowledged: the other goes at the peer's delay again.
  w.Deliver(1, 6000);
  w.AckBack(6000);
  const auto last = resentAt.back();
  std::int64_t next = 0;
  for (std::int64_t now = 6001; now <= 8000 && next == 0; ++now) {
    if (!w.UpdateSender(now).empty()) next = now;
  }
  EXPECT_EQ(next, std::max<std::int64_t>(6001, last + 27));
}

TEST(SequencedReceiver, NewestWinsAcrossTheWrap) {
  PacketPool pool;
  RoundTrip roundTrip;
  RecordingSink sink;
  ChannelIo io{sink, pool, Dialect::V1, 0, 0, roundTrip};
  SequencedChannel channel(1, false);
  EXPECT_TRUE(channel.ProcessData(1, io));
  EXPECT_FALSE(channel.ProcessData(1, io));
  EXPECT_TRUE(channel.ProcessData(5, io));
  EXPECT_FALSE(channel.ProcessData(32767, io)) << "just behind 5 across the wrap";
  EXPECT_TRUE(channel.ProcessData(16000, io));
  EXPECT_TRUE(channel.ProcessData(32000, io));
  EXPECT_TRUE(channel.ProcessData(32767, io));
  EXPECT_TRUE(channel.ProcessData(0, io)) << "0 follows 32767";
  EXPECT_TRUE(channel.ProcessData(10, io));
  EXPECT_FALSE(channel.ProcessData(32766, io));
  channel.Update(io);
  EXPECT_TRUE(sink.sent.empty()) << "Sequenced sends no acks";
}

TEST(ReliableSequencedSender, ResendsTheLastPacketUntilItsAck) {
  PacketPool pool;
  RoundTrip roundTrip;
  RecordingSink sink;
  SequencedChannel channel(3, true);
  channel.Enqueue(Message(pool, 1));
  channel.Enqueue(Message(pool, 2));
  ChannelIo io{sink, pool, Dialect::V1, 0, 0, roundTrip};
  channel.Update(io);
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(Bytes(sink.sent[1].begin(), sink.sent[1].begin() + 4),
            transport_test::Hex("01 02 00 03"));
  ChannelIo later{sink, pool, Dialect::V1, 0, 30, roundTrip};
  channel.Update(later);
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[2], sink.sent[1]);
  EXPECT_TRUE(channel.ProcessAck(transport_test::Hex("02 02 00 03"), later));
  ChannelIo evenLater{sink, pool, Dialect::V1, 0, 90, roundTrip};
  channel.Update(evenLater);
  EXPECT_EQ(sink.sent.size(), 3u);
  channel.Clear(pool);
}

}  // namespace
}  // namespace platform::transport
