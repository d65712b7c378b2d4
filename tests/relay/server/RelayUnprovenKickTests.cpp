// A player kicked (or banned) shortly after it connected, before its answers to the relay's
// pings have proven its address: the relay had spent what it may send such an address on the
// accept, the handshake and the pings that ask for the proof, and used to keep the last bytes
// for those pings from every other packet, the Disconnect too. The player was removed but never
// told, and timed out instead of learning why it had to go.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/DisconnectedReason.h"
#include "platform/io/Guid.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "relay/server/RelayServerFixture.h"
#include "support/RawRelayClient.h"

namespace relay::testing {
namespace {

using platform::transport::Dialect;
using platform::transport::PacketProperty;

class RelayUnprovenKickTest : public RelayServerTest,
                              public ::testing::WithParamInterface<Dialect> {};

TEST_P(RelayUnprovenKickTest, APlayerKickedBeforeItProvedItsAddressIsToldWhy) {
  // However long the relay takes to ask for the proof, the connection is not timed out.
  RelayServerSettings settings;
  settings.DebugLongTimeout = true;
  MakeServer(settings);
  StartServer();
  const platform::io::Guid user = platform::io::Guid::NewGuid();
  RawClient client(GetParam(), Port(), tickets_.Issue(user));
  // Until the proof the relay sends an address at most this many bytes.
  const std::size_t allowance =
      static_cast<std::size_t>(platform::transport::TransportOptions{}.unprovenSendFactor) *
      client.Request().size();
  client.SendRequest();
  ASSERT_TRUE(client.WaitFor(PacketProperty::ConnectAccept));
  // Still setting up, it answers nothing: the relay sends its handshake again and again, copies
  // of the accept and all the pings it sends an endpoint that is never heard from.
  for (std::uint8_t ping = 0; ping < platform::transport::kProofPingWindow; ++ping) {
    ASSERT_TRUE(client.WaitFor(PacketProperty::Ping)) << "ping " << int{ping};
  }

  const std::uint8_t kicked = static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked);
  server_->KickPlayer(user, kicked);
  const auto end = client.WaitFor(PacketProperty::Disconnect);
  ASSERT_TRUE(end.has_value()) << "no Disconnect after " << client.Received() << " of " << allowance
                               << " bytes";
  const auto parsed = platform::transport::ParseDisconnect(*end);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(parsed->data.begin(), parsed->data.end()),
            std::vector<std::uint8_t>{kicked});
  EXPECT_LE(client.Received(), allowance);
  EXPECT_TRUE(WaitUntil([&] { return capture_->Contains("Peer {Id} disconnected: {Reason}"); }));
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RelayUnprovenKickTest,
                         ::testing::Values(Dialect::V1, Dialect::V2), [](const auto& info) {
                           return std::string(info.param == Dialect::V1 ? "V1" : "V2");
                         });

}  // namespace
}  // namespace relay::testing
