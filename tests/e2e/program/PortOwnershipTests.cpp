// The relay's port is the serving server's alone: a second server started on it by mistake ends
// with the bind error, and no other socket, even one asking for address reuse, can bind it and
// take the players' datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"
#include "platform/io/ByteWriter.h"
#include "support/Ports.h"
#include "support/RelayTestClient.h"

namespace program_e2e {
namespace {

using relay::testing::RelayTestClient;

constexpr std::uint8_t kLatencyEcho = 154;
constexpr int kPlayers = 3;

class PortOwnership : public SignOnServerTest<> {
 protected:
  // Every player joined through the connect step and the UDP handshake.
  void JoinPlayers() {
    for (int i = 0; i < kPlayers; ++i) {
      auto client = std::make_unique<RelayTestClient>();
      const auto ticket = ConnectTicket(fmt::format("6a7c2e10-5b3d-4c8e-9f21-3d4e5f6a7b{:02d}", i));
      ASSERT_TRUE(ticket);
      ASSERT_TRUE(client->Connect(port_, relay::testing::OptionsFor(*ticket)));
      ASSERT_TRUE(client->WaitForHandshake()) << server_->Output();
      players_.push_back(std::move(client));
    }
  }

  // Each player's latency echo comes back from the relay it joined.
  void ExpectEveryPlayerServed() {
    for (std::size_t i = 0; i < players_.size(); ++i) {
      SCOPED_TRACE("player " + std::to_string(i));
      platform::io::ByteWriter ping;
      ping.WriteU8(kLatencyEcho);
      ping.WriteI64(static_cast<std::int64_t>(i));
      ASSERT_TRUE(players_[i]->Send(ping));
      EXPECT_TRUE(
          players_[i]->WaitForMessage(static_cast<multiplayer::RelayMessageCode>(kLatencyEcho)))
          << server_->Output();
      EXPECT_FALSE(players_[i]->WaitForDisconnect(std::chrono::milliseconds(0)));
    }
  }

  std::vector<std::unique_ptr<RelayTestClient>> players_;
};

// Used to happen: both servers bound the port with address reuse, the second started and took
// every datagram, and the first one's players timed out.
TEST_F(PortOwnership, ASecondServerOnThePortEndsWithTheBindErrorAndTheFirstKeepsItsPlayers) {
  JoinPlayers();
  // Only the relay, so that its UDP bind is the one that meets the first server.
  e2e::ServerFolder secondFolder;
  secondFolder.WriteConfig(e2e::ServerFolder::DefaultConfig(port_, R"({"Web":{"Enabled":false}})"));
  e2e::ServerProcess second(secondFolder);
  const auto outcome = second.WaitForLine(std::regex("Failed to bind UDP port|Running server on"));
  ASSERT_TRUE(outcome) << second.Output();
  EXPECT_NE(outcome->find("Failed to bind UDP port " + std::to_string(port_)), std::string::npos)
      << second.Output();
  if (outcome->find("Running server on") != std::string::npos) second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitForExit(kStopWait), 1) << second.Output();
  EXPECT_NE(outcome->find("Address already in use"), std::string::npos) << second.Output();

  ExpectEveryPlayerServed();
  // A newcomer's request reaches the first server too.
  auto newcomer = std::make_unique<RelayTestClient>();
  const auto ticket = ConnectTicket("6a7c2e10-5b3d-4c8e-9f21-3d4e5f6a7bff");
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(newcomer->Connect(port_, relay::testing::OptionsFor(*ticket)));
  ASSERT_TRUE(newcomer->WaitForHandshake()) << server_->Output();
}

// Any local program could bind the serving relay's port with address reuse and read every
// player's datagrams, connect requests and tickets included; now each such bind is refused.
TEST_F(PortOwnership, NoSocketCanBindTheServingRelaysPortEvenWithAddressReuse) {
  JoinPlayers();
  // Held for the whole test, as a hijacker would hold them.
  std::vector<std::unique_ptr<test_support::BoundSocket>> others;
  for (const test_support::ReuseBind& c : test_support::kReuseBinds) {
    SCOPED_TRACE(c.name);
    others.push_back(std::make_unique<test_support::BoundSocket>(SOCK_DGRAM, c.family, c.address,
                                                                 port_, c.reuse));
    EXPECT_EQ(others.back()->Error(), EADDRINUSE);
  }
  ExpectEveryPlayerServed();
}

}  // namespace
}  // namespace program_e2e
