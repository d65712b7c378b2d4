// A game client sends its connect request before it registers the connection, and until then it
// ignores our accept and answers anything else (our first ping) with PeerNotFound. Its repeat
// of the request, half a second later, used to get only the accept again: the early pings were
// spent, so the handshake waiting for the proof waited for the periodic ping, a second after
// the accept. The repeat now gets the accept and the early pings again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "HostileFixture.h"
#include "Vectors.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::Hostile;

struct RaceCase {
  const char* name;
  const char* first;
  Dialect dialect;
};

class ConnectRace : public Hostile, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // The packets of `kind` that went to `to` since the last clear, in the case's numbering.
  std::vector<Bytes> SentOfKind(const Endpoint& to, PacketProperty kind) const {
    std::vector<Bytes> found;
    for (const auto& [e, d] : sent) {
      if (e == to && !d.empty() && DecodeProperty(GetParam().dialect, d[0]) == kind) {
        found.push_back(d);
      }
    }
    return found;
  }
};

TEST_P(ConnectRace, ARequestRepeatedAfterIgnoredAcceptAndPingGetsTheEarlyPingsAgain) {
  const Dialect dialect = GetParam().dialect;
  std::shared_ptr<NetPeer> peer;
  answer = [&](ConnectionRequest& r) {
    peer = r.Accept();
    ASSERT_TRUE(peer);
    // A relay's handshake: more than the unproven budget, so it waits for the proof.
    EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
  };
  const Bytes request =
      Hex(transport_test::WithFirstByte(transport_test::kRequestV1, GetParam().first));
  const Endpoint client = Client();
  Inject(request, client);
  ASSERT_TRUE(peer);
  server->RunUpdate();
  ASSERT_EQ(SentOfKind(client, PacketProperty::ConnectAccept).size(), 1u);
  ASSERT_FALSE(SentOfKind(client, PacketProperty::Ping).empty()) << "the first early ping";

  // The client is still setting up: the first ping gets a PeerNotFound, the rest nothing.
  Inject(Bytes{EncodeProperty(dialect, PacketProperty::PeerNotFound)}, client);
  for (int i = 0; i < 33; ++i) {
    clock->Advance(15);
    server->RunUpdate();
  }
  ASSERT_TRUE(peer->IsConnected());

  // Its repeat, one retry interval after the first request.
  sent.clear();
  Inject(request, client);
  EXPECT_EQ(SentOfKind(client, PacketProperty::ConnectAccept).size(), 1u);
  const auto pings = SentOfKind(client, PacketProperty::Ping);
  ASSERT_FALSE(pings.empty()) << "an early ping right after the repeated accept";

  // Its pong to that ping is the proof: the handshake leaves now, half a second before the
  // periodic ping would have asked.
  const auto sequence = ParsePing(pings.back());
  ASSERT_TRUE(sequence);
  Bytes pong(kPongSize);
  WritePong(dialect, pong, peer->ConnectionNumber(), *sequence, 0);
  sent.clear();
  Inject(pong, client);
  server->RunUpdate();
  EXPECT_FALSE(SentOfKind(client, PacketProperty::Channeled).empty())
      << "the withheld message's fragments";
  EXPECT_TRUE(peer->WasReached());
  EXPECT_TRUE(peer->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(BothDialects, ConnectRace,
                         ::testing::Values(RaceCase{"V1", "05", Dialect::V1},
                                           RaceCase{"V2", "06", Dialect::V2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::transport
