// The handshake replaces the ticket a connection used. A client that missed our accept (it was
// still setting its connection up) may answer our probe as a stranger, which ends the peer
// before anything reached it; its repeat of the same request then carried a used ticket and
// was refused with 4 for good. Such a connection now gives its ticket back for that request;
// one that was proven keeps it used. The relay runs with the system's own validator, as the
// executable composes it: that validator once resolved the used ticket again and refused
// every repeat with 4, so the give-back worked only where no validator was registered.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

#include "multiplayer/DisconnectedReason.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/Limits.h"
#include "platform/transport/PacketProperty.h"
#include "platform/transport/Packets.h"
#include "platform/transport/TestSupport.h"
#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using platform::transport::Dialect;
using platform::transport::PacketProperty;
using transport_test::Bytes;

constexpr std::int64_t kConnectTime = 638712345678901234;

// A client of hand-built packets: one connect request it repeats byte for byte.
class RawClient {
 public:
  RawClient(Dialect dialect, std::uint16_t port, const multiplayer::ConnectionTicket& ticket)
      : dialect_(dialect), port_(port) {
    platform::io::ByteWriter data;
    OptionsFor(ticket).Write(data);
    const auto target = platform::transport::Endpoint::Loopback4(port);
    request_.resize(platform::transport::ConnectRequestSize(target, data.Data().size()));
    platform::transport::WriteConnectRequest(dialect, request_, 0, kConnectTime, 7, target,
                                             data.Data());
  }

  void SendRequest() { udp_.SendTo(port_, request_); }
  void Send(const Bytes& bytes) { udp_.SendTo(port_, bytes); }
  void SendSmall(PacketProperty kind, std::optional<std::uint8_t> second = std::nullopt) {
    Bytes bytes{platform::transport::EncodeProperty(dialect_, kind)};
    if (second) bytes.push_back(*second);
    Send(bytes);
  }
  // The next packet of `kind` (Merged containers opened), skipping the rest; an accept's
  // connection number is kept for the packets sent after it.
  std::optional<Bytes> WaitFor(PacketProperty kind) {
    const auto deadline = std::chrono::steady_clock::now() + transport_test::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = udp_.Receive();
      if (!d) return std::nullopt;
      for (auto& packet : Unpack(*d)) {
        if (Kind(packet) == PacketProperty::ConnectAccept) {
          if (const auto accept = platform::transport::ParseConnectAccept(packet))
            number_ = accept->connectionNumber;
        }
        if (Kind(packet) == kind) return packet;
      }
    }
    return std::nullopt;
  }
  // Pongs every ping and returns the first reliable message whose first byte is `code`.
  std::optional<Bytes> ServeUntilMessage(std::uint8_t code) {
    const auto deadline = std::chrono::steady_clock::now() + transport_test::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = udp_.Receive();
      if (!d) return std::nullopt;
      for (auto& packet : Unpack(*d)) {
        const auto kind = Kind(packet);
        if (kind == PacketProperty::ConnectAccept) {
          if (const auto accept = platform::transport::ParseConnectAccept(packet))
            number_ = accept->connectionNumber;
        } else if (kind == PacketProperty::Ping) {
          Pong(packet);
        } else if (kind == PacketProperty::Channeled) {
          const auto channeled = platform::transport::ParseChanneled(packet);
          if (channeled && !channeled->payload.empty() && channeled->payload[0] == code)
            return Bytes(channeled->payload.begin(), channeled->payload.end());
        } else if (kind == PacketProperty::ReliableMerged) {
          // 2.x packs small reliable messages: a u16 length before each.
          const Bytes items(packet.begin() + platform::transport::kChanneledHeaderSize,
                            packet.end());
          for (auto& item : Items(items, 0)) {
            if (!item.empty() && item[0] == code) return item;
          }
        }
      }
    }
    return std::nullopt;
  }
  void Pong(const Bytes& ping) {
    const auto sequence = platform::transport::ParsePing(ping);
    if (!sequence) return;
    Bytes pong(platform::transport::kPongSize);
    platform::transport::WritePong(dialect_, pong, number_, *sequence, 0);
    Send(pong);
  }
  // A pong to the ping `ahead` sequences after `ping`, not sent yet: a guess.
  void PongAhead(const Bytes& ping, int ahead) {
    const auto sequence = platform::transport::ParsePing(ping);
    if (!sequence) return;
    Bytes pong(platform::transport::kPongSize);
    platform::transport::WritePong(dialect_, pong, number_,
                                   static_cast<std::uint16_t>((*sequence + ahead) % 32768), 0);
    Send(pong);
  }
  // Acknowledges sequence 0 of the ReliableOrdered channel.
  void AckFirstOrdered() {
    Bytes ack(platform::transport::kReliableAckSize);
    const std::array<std::uint8_t, 8> bits{1, 0, 0, 0, 0, 0, 0, 0};
    platform::transport::WriteAck(
        dialect_, ack, number_, 0,
        static_cast<std::uint8_t>(platform::transport::DeliveryMethod::ReliableOrdered), bits);
    Send(ack);
  }
  void SendDisconnect() {
    Bytes bye(platform::transport::kDisconnectHeaderSize);
    platform::transport::WriteDisconnect(dialect_, bye, number_, kConnectTime, {});
    Send(bye);
  }

 private:
  std::optional<PacketProperty> Kind(const Bytes& packet) const {
    return packet.empty() ? std::nullopt : platform::transport::DecodeProperty(dialect_, packet[0]);
  }
  std::vector<Bytes> Unpack(const Bytes& datagram) const {
    if (Kind(datagram) != PacketProperty::Merged) return {datagram};
    return Items(datagram, 1);
  }
  // Length-prefixed items from `at` on.
  static std::vector<Bytes> Items(const Bytes& datagram, std::size_t at) {
    std::vector<Bytes> packets;
    while (at + 2 <= datagram.size()) {
      const std::size_t length = datagram[at] | static_cast<std::size_t>(datagram[at + 1]) << 8;
      at += 2;
      if (length == 0 || at + length > datagram.size()) break;
      packets.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                           datagram.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    return packets;
  }

  Dialect dialect_;
  std::uint16_t port_;
  transport_test::RawUdp udp_;
  Bytes request_;
  std::uint8_t number_ = 0;
};

class RelayTicketGiveBackTest : public RelayServerTest,
                                public ::testing::WithParamInterface<Dialect> {
 protected:
  std::size_t Disconnects() {
    return capture_->WithTemplate("Peer {Id} disconnected: {Reason}").size();
  }
  // Sends the request; its connection is accepted and then ended before anything reached the
  // client: our ping and the probe after it are answered as a stranger's.
  // With `guess`, a pong to a ping not sent yet comes first.
  void ConnectAndEndUnreached(RawClient& client, bool guess = false) {
    const std::size_t before = Disconnects();
    client.SendRequest();
    ASSERT_TRUE(client.WaitFor(PacketProperty::ConnectAccept));
    const auto ping = client.WaitFor(PacketProperty::Ping);
    ASSERT_TRUE(ping);
    if (guess) client.PongAhead(*ping, 100);
    client.SendSmall(PacketProperty::PeerNotFound);
    ASSERT_TRUE(client.WaitFor(PacketProperty::PeerNotFound)) << "the probe";
    client.SendSmall(PacketProperty::PeerNotFound, 1);
    ASSERT_TRUE(WaitUntil([&] { return Disconnects() == before + 1; }));
  }
  // The reason byte of the refusal of the client's request, sent once more.
  std::optional<std::uint8_t> RefusalOfRepeat(RawClient& client) {
    client.SendRequest();
    const auto refusal = client.WaitFor(PacketProperty::Disconnect);
    if (!refusal) return std::nullopt;
    const auto parsed = platform::transport::ParseDisconnect(*refusal);
    if (!parsed || parsed->data.size() != 1) return std::nullopt;
    return parsed->data[0];
  }
  static constexpr std::uint8_t kExpiredTicket =
      static_cast<std::uint8_t>(multiplayer::DisconnectedReason::ExpiredTicket);
};

TEST_P(RelayTicketGiveBackTest, AConnectionEndedBeforeItReachedItsClientAdmitsItsRepeat) {
  StartServer();
  RawClient client(GetParam(), Port(), tickets_.Issue(platform::io::Guid::NewGuid()));
  client.SendRequest();
  ASSERT_TRUE(client.WaitFor(PacketProperty::ConnectAccept));
  // Still setting up: our ping is answered as a stranger's, and so is the probe that follows,
  // which ends the peer.
  ASSERT_TRUE(client.WaitFor(PacketProperty::Ping));
  client.SendSmall(PacketProperty::PeerNotFound);
  ASSERT_TRUE(client.WaitFor(PacketProperty::PeerNotFound)) << "the probe";
  client.SendSmall(PacketProperty::PeerNotFound, 1);
  ASSERT_TRUE(WaitUntil([&] { return Disconnects() == 1; }));

  // The same request again, now with the connection registered: admitted, handshaken.
  client.SendRequest();
  const auto handshake = client.ServeUntilMessage(255);
  ASSERT_TRUE(handshake) << "the handshake of the repeated request";
  EXPECT_FALSE(
      capture_->Contains("Connection request from [{Ip}] rejected: invalid or expired ticket"));
}

TEST_P(RelayTicketGiveBackTest, AnAcknowledgedHandshakeKeepsItsTicketUsed) {
  StartServer();
  RawClient client(GetParam(), Port(), tickets_.Issue(platform::io::Guid::NewGuid()));
  client.SendRequest();
  // A one-player handshake fits what an unproven peer may be sent; its ack says it arrived.
  ASSERT_TRUE(client.ServeUntilMessage(255));
  client.AckFirstOrdered();
  client.SendDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return Disconnects() == 1; }));

  EXPECT_EQ(RefusalOfRepeat(client), kExpiredTicket);
}

// Each repeat is a new connection whose handshake goes to the address the request names: a
// sender that never sees our packets could cycle one request through them without end.
TEST_P(RelayTicketGiveBackTest, AGivenBackTicketIsTakenBackAFewTimesAtMost) {
  StartServer();
  RawClient client(GetParam(), Port(), tickets_.Issue(platform::io::Guid::NewGuid()));
  ConnectAndEndUnreached(client);
  for (int take = 1; take <= RelayServer::kMaxTicketTakesBack; ++take) {
    SCOPED_TRACE(take);
    ConnectAndEndUnreached(client);
  }
  EXPECT_EQ(RefusalOfRepeat(client), kExpiredTicket);
  EXPECT_EQ(capture_->WithTemplate("Player {UserId} connected as peer {PlayerId}").size(),
            std::size_t{RelayServer::kMaxTicketTakesBack} + 1);
}

// What keeps the ticket used although nothing reached the client: a pong that named none of
// our pings (a client sends none; giving the ticket back would give a blind sender its guesses
// again), and a kick or a web connect since, which revoked or replaced the handshake's ticket
// (the validator finds the user no longer holds it).
TEST_P(RelayTicketGiveBackTest, AGuessedAtOrRevokedConnectionKeepsItsTicketUsed) {
  struct Case {
    const char* name;
    bool guess;
    bool revoke;
    bool webConnect;
  };
  StartServer();
  for (const Case& c : {Case{"guessed at", true, false, false}, Case{"kicked", false, true, false},
                        Case{"connected on the web again", false, false, true}}) {
    SCOPED_TRACE(c.name);
    const auto user = platform::io::Guid::NewGuid();
    RawClient client(GetParam(), Port(), tickets_.Issue(user));
    ConnectAndEndUnreached(client, c.guess);
    if (c.revoke) EXPECT_TRUE(tickets_.RevokeByUser(user));
    if (c.webConnect) (void)tickets_.Issue(user);
    EXPECT_EQ(RefusalOfRepeat(client), kExpiredTicket);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RelayTicketGiveBackTest,
                         ::testing::Values(Dialect::V1, Dialect::V2), [](const auto& info) {
                           return std::string(info.param == Dialect::V1 ? "V1" : "V2");
                         });

}  // namespace
}  // namespace relay::testing
