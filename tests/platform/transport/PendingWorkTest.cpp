// The updates serve only the peers with something due and the channels listed as having
// something to send. The timers of an idle peer fire at the update on or after their time.
// Each other case gives a channel work in one of the ways it gets some (a received packet to
// ack, a message after the channel went idle, a packet waiting for its resend, messages
// waiting for window room) and checks that the very next flush or update sends it: a channel
// left off the list would keep its message until some other message listed it again, or
// forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ServedServer.h"
#include "TestSupport.h"
#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/channel/ReliableChannel.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;

// The server and its one client, a bare socket speaking the 1.x packets, whose address is
// proven.
class PendingWork : public transport_test::ServedServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServedServer::SetUp());
    // The client's first packet: its ack goes with the flush.
    Deliver(Hex(transport_test::kHandshakeV1));
    server->Flush();
    ASSERT_EQ(NextPackets(), Packets({"02 00 00 02 01 00 00 00 00 00 00 00 00"}));
    // Its pong to the server's first ping proves its address: from then on it is sent
    // everything at once.
    UpdateAfter(options.pingIntervalMs);
    const auto ping = client.Receive();
    ASSERT_TRUE(ping && ping->size() == 3 && (*ping)[0] == 0x03);
    DeliverPongTo(*ping);
  }

  // The packets of the next datagram from the server, a Merged one opened.
  std::vector<Bytes> NextPackets() {
    const auto datagram = client.Receive();
    return datagram ? Open(*datagram) : std::vector<Bytes>{};
  }
  static std::vector<Bytes> Open(const Bytes& datagram) {
    if (datagram.empty()) return {};
    if (datagram[0] != 0x0c) return {datagram};
    std::vector<Bytes> packets;
    for (std::size_t pos = 1; pos + 2 <= datagram.size();) {
      const std::size_t length = datagram[pos] | datagram[pos + 1] << 8;
      pos += 2;
      if (length > datagram.size() - pos) break;
      packets.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(pos),
                           datagram.begin() + static_cast<std::ptrdiff_t>(pos + length));
      pos += length;
    }
    return packets;
  }
  // Every packet the server has sent and the test not read yet (loopback delivers within the
  // server's send call).
  std::vector<Bytes> DrainPackets() {
    std::vector<Bytes> all;
    while (const auto datagram = client.Receive(std::chrono::milliseconds(0))) {
      for (auto& packet : Open(*datagram)) all.push_back(std::move(packet));
    }
    return all;
  }
  static std::vector<Bytes> Packets(const std::vector<std::string>& listings) {
    std::vector<Bytes> packets;
    for (const auto& listing : listings) packets.push_back(Hex(listing));
    return packets;
  }
  bool Send(const std::string& listing, DeliveryMethod method) {
    return peer->Send(Hex(listing), method);
  }
};

TEST_F(PendingWork, AnAckLeavesWithTheFlushAfterTheData) {
  Deliver(Hex("01 01 00 02 bb"));
  server->Flush();
  EXPECT_EQ(NextPackets(), Packets({"02 00 00 02 03 00 00 00 00 00 00 00 00"}));
}

TEST_F(PendingWork, AMessageAfterTheChannelWentIdleLeavesWithTheNextFlush) {
  ASSERT_TRUE(Send("aa", DeliveryMethod::ReliableOrdered));
  server->Flush();
  ASSERT_EQ(NextPackets(), Packets({"01 00 00 02 aa"}));
  Deliver(Hex("02 00 00 02 01 00 00 00 00 00 00 00 00"));
  // Nothing left to send or resend: this update finds the channel idle.
  UpdateAfter(options.updateIntervalMs);

  ASSERT_TRUE(Send("cc", DeliveryMethod::ReliableOrdered));
  server->Flush();
  EXPECT_EQ(NextPackets(), Packets({"01 01 00 02 cc"}));
}

TEST_F(PendingWork, UnacknowledgedPacketsAreResentByTheUpdateAfterTheirDelay) {
  ASSERT_TRUE(Send("aa", DeliveryMethod::ReliableOrdered));
  ASSERT_TRUE(Send("dd", DeliveryMethod::ReliableSequenced));
  server->Flush();
  ASSERT_EQ(NextPackets(), Packets({"01 00 00 02 aa", "01 01 00 03 dd"}));
  UpdateAfter(kInitialResendDelayMs + 1);
  EXPECT_EQ(NextPackets(), Packets({"01 00 00 02 aa", "01 01 00 03 dd"}));
}

TEST_F(PendingWork, MessagesWaitingForTheWindowLeaveWithTheUpdateAfterTheAck) {
  constexpr int kMessages = kWindowSize + 2;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(peer->Send(Bytes{static_cast<std::uint8_t>(i)}, DeliveryMethod::ReliableOrdered));
  }
  server->Flush();
  std::size_t sent = 0;
  while (sent < static_cast<std::size_t>(kWindowSize)) {
    const auto packets = NextPackets();
    ASSERT_FALSE(packets.empty()) << "after " << sent << " packets";
    sent += packets.size();
  }
  ASSERT_EQ(sent, static_cast<std::size_t>(kWindowSize)) << "the window holds no more";

  Deliver(Hex("02 00 00 02 ff ff ff ff ff ff ff ff 00"));
  UpdateAfter(options.updateIntervalMs);
  EXPECT_EQ(NextPackets(), Packets({"01 40 00 02 40", "01 41 00 02 41"}));
}

// The timers of a peer nobody sends anything to, and that sends nothing, still fire: a ping at
// the first update on or after each interval, and the timeout at the first update past it.
TEST_F(PendingWork, AnIdlePeerIsPingedOnTimeAndTimesOut) {
  const int period = options.updateIntervalMs;
  std::vector<int> pings;
  int elapsed = 0;
  while (!disconnectReason && elapsed <= options.disconnectTimeoutMs + 2 * period) {
    UpdateAfter(period);
    elapsed += period;
    for (const auto& packet : DrainPackets()) {
      if (DecodeProperty(Dialect::V1, packet[0]) == PacketProperty::Ping) pings.push_back(elapsed);
    }
    if (disconnectReason) break;
  }
  std::vector<int> expected;
  for (int due = options.pingIntervalMs;; due = expected.back() + options.pingIntervalMs) {
    const int at = (due + period - 1) / period * period;
    if (at > options.disconnectTimeoutMs) break;
    expected.push_back(at);
  }
  EXPECT_EQ(pings, expected);
  ASSERT_EQ(disconnectReason, DisconnectReason::Timeout);
  EXPECT_EQ(elapsed, (options.disconnectTimeoutMs / period + 1) * period);
}

// An unacknowledged message to a peer that sends nothing is resent by each update its resend
// delay has passed at, however long nothing else happens; from the second resend on, with no
// ack in between, the delay doubles each time (up to 16 times the peer's).
TEST_F(PendingWork, AnUnacknowledgedMessageIsResentAtEveryDelayWithoutOtherTraffic) {
  ASSERT_TRUE(Send("aa", DeliveryMethod::ReliableOrdered));
  server->Flush();
  ASSERT_EQ(NextPackets(), Packets({"01 00 00 02 aa"}));
  const int period = options.updateIntervalMs;
  int lastSent = 0;
  int resends = 0;
  // The peer's own delay (its round trip here is 0 ms).
  const int base = static_cast<int>(kResendBaseMs + kResendRttFactor * peer->RoundTripTime());
  int delay = base;
  // Until just before the first ping, whose lost pong lengthens the delay.
  for (int elapsed = period; elapsed < options.pingIntervalMs; elapsed += period) {
    UpdateAfter(period);
    const auto packets = DrainPackets();
    if (elapsed - lastSent >= delay) {
      ASSERT_EQ(packets, Packets({"01 00 00 02 aa"})) << "at " << elapsed << " ms";
      lastSent = elapsed;
      if (++resends >= 2) {
        delay = std::min(delay * 2, base << LossRecovery::kMaxBackoffShift);
      }
    } else {
      ASSERT_TRUE(packets.empty()) << "at " << elapsed << " ms";
    }
  }
  EXPECT_GE(resends, 5);
}

}  // namespace
}  // namespace platform::transport
