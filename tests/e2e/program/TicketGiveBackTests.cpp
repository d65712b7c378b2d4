// A client that missed the relay's accept (it was still setting its connection up) answers our
// ping as a stranger, which ends the connection before anything reached it, and repeats its
// request with the ticket that connection's handshake replaced. The built server, with the
// validators its composition registers, admits that repeat: it used to refuse it with 4 for
// good, since its own validator resolved the used ticket again.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(BothDialects, TicketGiveBack, ::testing::Values(Dialect::V1, Dialect::V2),
                         [](const auto& info) {
                           return std::string(info.param == Dialect::V1 ? "V1" : "V2");
                         });

}  // namespace
}  // namespace program_e2e
