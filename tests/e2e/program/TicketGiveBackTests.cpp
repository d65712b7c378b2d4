// A client that missed the relay's accept (it was still setting its connection up) answers our
// ping as a stranger, which ends the connection before anything reached it, and repeats its
// request with the ticket that connection's handshake replaced. The built server, with the
// validators its composition registers, admits that repeat: it used to refuse it with 4 for
// good, since its own validator resolved the used ticket again. The ticket comes back to that
// connection's address and port only: the same request bytes from anywhere else, a capture
// replayed, used to be admitted as the player, and the honest repeat was then refused with 4.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "ProgramTestSupport.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/DisconnectedReason.h"
#include "support/OidcServer.h"
#include "support/RawRelayClient.h"

namespace program_e2e {
namespace {

using platform::transport::Dialect;

class TicketGiveBack : public SignOnServerTest<::testing::TestWithParam<Dialect>> {
 protected:
  // Waits until the server has logged the end of a connection.
  bool WaitForADisconnect() {
    return server_->WaitForLine(std::regex("Peer [0-9]+ disconnected: ")).has_value();
  }
};

TEST_P(TicketGiveBack, TheBuiltServerAdmitsTheRepeatOfARequestWhoseConnectionNeverReachedIt) {
  const auto ticket =
      ConnectTicket(GetParam() == Dialect::V1 ? "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c71"
                                              : "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c72");
  ASSERT_TRUE(ticket);
  relay::testing::RawClient client(GetParam(), port_, *ticket);
  ASSERT_TRUE(client.ConnectAndEndAsStranger());
  ASSERT_TRUE(WaitForADisconnect()) << server_->Output();

  client.SendRequest();
  EXPECT_TRUE(client.ServeUntilMessage(255)) << "the handshake of the repeat\n"
                                             << server_->Output();
  EXPECT_EQ(server_->Output().find("not found in store"), std::string::npos) << server_->Output();
}

// An on-path observer can open the window itself (a forged PeerNotFound ends the connection
// before anything reached the client). Its replay is refused as a used ticket, from another
// port of the client's address and from another address with the client's port, and the
// record stays for the client, whose repeat from its own socket is admitted after them.
TEST_P(TicketGiveBack, TheBuiltServerRefusesTheRequestReplayedFromElsewhereAndAdmitsTheClient) {
  const auto ticket =
      ConnectTicket(GetParam() == Dialect::V1 ? "8c2f4a61-7d3e-4b9a-a0c5-1e2d3f4a5b61"
                                              : "8c2f4a61-7d3e-4b9a-a0c5-1e2d3f4a5b62");
  ASSERT_TRUE(ticket);
  relay::testing::RawClient client(GetParam(), port_, *ticket);
  ASSERT_TRUE(client.ConnectAndEndAsStranger());
  ASSERT_TRUE(WaitForADisconnect()) << server_->Output();

  relay::testing::RawClient otherPort(GetParam(), port_, client.Request());
  constexpr std::uint32_t kOtherAddress = 0x7f000002;  // 127.0.0.2
  relay::testing::RawClient otherAddress(GetParam(), port_, client.Request(), kOtherAddress,
                                         client.Self().port);
  ASSERT_EQ(otherAddress.Self().port, client.Self().port) << "127.0.0.2 with the client's port";
  for (relay::testing::RawClient* replay : {&otherPort, &otherAddress}) {
    SCOPED_TRACE(replay->Self().ToString());
    EXPECT_EQ(replay->RefusalOfRequest(),
              static_cast<std::uint8_t>(multiplayer::DisconnectedReason::ExpiredTicket))
        << server_->Output();
  }

  client.SendRequest();
  EXPECT_TRUE(client.ServeUntilMessage(255)) << "the handshake of the client's repeat\n"
                                             << server_->Output();
  EXPECT_EQ(server_->Output().find("not found in store"), std::string::npos) << server_->Output();
}

INSTANTIATE_TEST_SUITE_P(BothDialects, TicketGiveBack, ::testing::Values(Dialect::V1, Dialect::V2),
                         [](const auto& info) {
                           return std::string(info.param == Dialect::V1 ? "V1" : "V2");
                         });

}  // namespace
}  // namespace program_e2e
