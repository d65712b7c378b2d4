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
#include "platform/transport/TestSupport.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "relay/server/RelayServerFixture.h"
#include "support/RawRelayClient.h"

namespace relay::testing {
namespace {

using platform::transport::Dialect;
using platform::transport::PacketProperty;
using transport_test::Bytes;

class RelayTicketGiveBackTest : public RelayServerTest,
                                public ::testing::WithParamInterface<Dialect> {
 protected:
  std::size_t Disconnects() {
    return capture_->WithTemplate("Peer {Id} disconnected: {Reason}").size();
  }
  // The request's connection ends before anything reached the client (see
  // RawClient::ConnectAndEndAsStranger), and the relay has handled its end.
  void ConnectAndEndUnreached(RawClient& client, bool guess = false) {
    const std::size_t before = Disconnects();
    ASSERT_TRUE(client.ConnectAndEndAsStranger(guess));
    ASSERT_TRUE(WaitUntil([&] { return Disconnects() == before + 1; }));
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

  EXPECT_EQ(client.RefusalOfRequest(), kExpiredTicket);
}

// The ticket comes back to the ended connection's address and port only (a client repeats from
// the socket it connects from). The same request bytes from another port, or from another
// address with the client's port, were admitted as the player while its ticket was given back,
// and the client's own repeat was then refused with 4: now they find the ticket used, the
// record stays for its owner, and the client's repeat is admitted after them.
TEST_P(RelayTicketGiveBackTest, AGivenBackTicketIsTakenOnlyFromTheAddressAndPortOfItsConnection) {
  StartServer();
  RawClient client(GetParam(), Port(), tickets_.Issue(platform::io::Guid::NewGuid()));
  ConnectAndEndUnreached(client);

  RawClient otherPort(GetParam(), Port(), client.Request());
  constexpr std::uint32_t kOtherAddress = 0x7f000002;  // 127.0.0.2
  RawClient otherAddress(GetParam(), Port(), client.Request(), kOtherAddress, client.Self().port);
  ASSERT_EQ(otherAddress.Self().port, client.Self().port) << "127.0.0.2 with the client's port";
  for (RawClient* replay : {&otherPort, &otherAddress}) {
    SCOPED_TRACE(replay->Self().ToString());
    EXPECT_EQ(replay->RefusalOfRequest(), kExpiredTicket);
  }
  EXPECT_EQ(
      capture_->WithTemplate("Connection request from [{Ip}] rejected: invalid or expired ticket")
          .size(),
      2u);

  client.SendRequest();
  ASSERT_TRUE(client.ServeUntilMessage(255)) << "the handshake of the client's repeat";
  EXPECT_EQ(capture_->WithTemplate("Player {UserId} connected as peer {PlayerId}").size(), 2u);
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
  EXPECT_EQ(client.RefusalOfRequest(), kExpiredTicket);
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
    if (c.revoke) {
      EXPECT_TRUE(tickets_.RevokeByUser(user));
    }
    if (c.webConnect) (void)tickets_.Issue(user);
    EXPECT_EQ(client.RefusalOfRequest(), kExpiredTicket);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RelayTicketGiveBackTest,
                         ::testing::Values(Dialect::V1, Dialect::V2), [](const auto& info) {
                           return std::string(info.param == Dialect::V1 ? "V1" : "V2");
                         });

}  // namespace
}  // namespace relay::testing
