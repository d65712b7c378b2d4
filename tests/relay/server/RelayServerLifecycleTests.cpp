#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "relay/server/RelayServerFixture.h"
#include "support/Ports.h"

namespace relay::testing {
namespace {

using platform::transport::DeliveryMethod;

class RelayServerLifecycleTest : public RelayServerTest {};

TEST_F(RelayServerLifecycleTest, PortInUseFailsTheStartWithAnErrorNamingThePort) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket holder(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  const auto port = static_cast<std::int32_t>(holder.local_endpoint().port());
  RelayServerSettings settings;
  settings.Port = port;
  MakeServer(settings);
  bool started = false;
  server_->OnServerStarted.Add([&] { started = true; });
  relayThread_.Start();
  auto start = server_->StartAsync(relayThread_);
  EXPECT_THROW(start.get(), std::runtime_error);
  const auto lines = capture_->WithTemplate("Failed to bind UDP port {Port}: {Error}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::logging::Level::Error);
  EXPECT_NE(lines[0].Render(false).find(std::to_string(port)), std::string::npos);
  EXPECT_FALSE(started);
  EXPECT_FALSE(server_->IsRunning());
}

// The relay's port, picked by the kernel here, is its alone: a socket that asks for address
// reuse, on either family's wildcard or on loopback (a more specific address, which would win
// the datagrams), is refused, and the players keep being served. With address reuse on the
// relay's sockets such a bind succeeded and took every datagram sent to the port.
TEST_F(RelayServerLifecycleTest, NoSocketCanBindTheRelaysPortEvenWithAddressReuse) {
  StartServer();
  auto first = ConnectPlayer();
  for (const test_support::ReuseBind& c : test_support::kReuseBinds) {
    SCOPED_TRACE(c.name);
    const test_support::BoundSocket other(SOCK_DGRAM, c.family, c.address, Port(), c.reuse);
    EXPECT_EQ(other.Error(), EADDRINUSE);
  }
  // Still the relay's: a newcomer's request reaches it and the first player hears of it.
  multiplayer::HandshakeMessage handshake;
  auto second = ConnectPlayer(platform::io::Guid::NewGuid(), &handshake);
  EXPECT_EQ(handshake.otherPlayers, std::vector<multiplayer::PlayerId>{first->Id()});
  EXPECT_TRUE(first->WaitForMessage(multiplayer::RelayMessageCode::OtherPlayerConnectionEvent));
}

TEST_F(RelayServerLifecycleTest, CallsInTheWrongStateOnlyLog) {
  MakeServer();
  int stopped = 0;
  server_->OnServerStopped.Add([&] { ++stopped; });
  relayThread_.Start();
  std::stop_source never;
  // Run before start completes at once.
  server_->RunAsync(relayThread_, never.get_token()).get();
  EXPECT_EQ(capture_->WithTemplate("Stopping Relay server on port {Port}").size(), 1u);

  server_->StartAsync(relayThread_).get();
  server_->StartAsync(relayThread_).get();
  EXPECT_EQ(capture_->WithTemplate("Starting Relay server on port {Port}").size(), 1u);
  EXPECT_TRUE(server_->IsRunning());

  server_->Stop();
  server_->Stop();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(capture_->WithTemplate("Stopping Relay server on port {Port}").size(), 2u);
  server_->Dispose();
  EXPECT_EQ(stopped, 1);
}

TEST_F(RelayServerLifecycleTest, StartingHandlersRunBeforeStartedAndAFailureFailsTheStart) {
  MakeServer();
  std::vector<std::string> order;
  server_->OnServerStarting.Add([&](std::stop_token) { order.push_back("starting 1"); });
  server_->OnServerStarting.Add([&](std::stop_token) { order.push_back("starting 2"); });
  server_->OnServerStarted.Add([&] { order.push_back("started"); });
  StartServer();
  EXPECT_EQ(order, (std::vector<std::string>{"starting 1", "starting 2", "started"}));

  RelayServer second({}, world_, peers_, tickets_, telemetry_, workers_,
                     platform::logging::Logger("RelayServer"));
  bool started = false;
  bool laterStarting = false;
  second.OnServerStarting.Add([](std::stop_token) { throw std::runtime_error("not ready"); });
  // Called although the one before it threw (it used to be skipped).
  second.OnServerStarting.Add([&](std::stop_token) { laterStarting = true; });
  second.OnServerStarted.Add([&] { started = true; });
  EXPECT_THROW(second.StartAsync(relayThread_).get(), std::runtime_error);
  EXPECT_TRUE(laterStarting);
  EXPECT_FALSE(started);
}

TEST_F(RelayServerLifecycleTest,
       CancelledLoopEndsWithWarningAndStopEndsConnectionsWithoutHandling) {
  MakeServer();
  int disconnected = 0;
  server_->OnPlayerDisconnected.Add([&](auto&, auto, auto&, auto) { ++disconnected; });
  StartServer();
  auto client = ConnectPlayer();
  telemetry_.WaitForCounts(1);
  loopStop_.request_stop();
  ASSERT_EQ(loop_.wait_for(kDefaultWait), std::future_status::ready);
  loop_.get();
  EXPECT_TRUE(capture_->Contains("Server loop was cancelled"));
  server_->Stop();
  ASSERT_TRUE(client->WaitForDisconnect().has_value());
  EXPECT_EQ(disconnected, 0);
  EXPECT_EQ(telemetry_.WaitForCounts(1, std::chrono::milliseconds(0)).size(), 1u);
}

// Stop used to cancel the loop's timer without completing the loop's promise, so a
// RunAsync future waited on by the hosting service stayed pending forever.
TEST_F(RelayServerLifecycleTest, StopDuringARunningLoopCompletesItsFuture) {
  StartServer();
  auto client = ConnectPlayer();
  ASSERT_EQ(loop_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  server_->Stop();
  ASSERT_EQ(loop_.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_NO_THROW(loop_.get());
  EXPECT_FALSE(server_->IsRunning());
  ASSERT_TRUE(client->WaitForDisconnect().has_value());
}

TEST_F(RelayServerLifecycleTest, MaxPacketSizeFollowsTheMethodAndThePeers) {
  StartServer();
  EXPECT_EQ(server_->GetMaxPacketSize(DeliveryMethod::Unreliable), std::nullopt);
  auto client = ConnectPlayer();
  EXPECT_EQ(server_->GetMaxPacketSize(DeliveryMethod::ReliableOrdered), std::nullopt);
  EXPECT_EQ(server_->GetMaxPacketSize(DeliveryMethod::Unreliable), 1023);
  EXPECT_EQ(server_->GetMaxPacketSize(DeliveryMethod::Sequenced), 1020);
  EXPECT_EQ(server_->GetMaxPacketSize(DeliveryMethod::ReliableUnordered), 1020);
}

TEST_F(RelayServerLifecycleTest, SendToAllExceptSkipsEveryExceptedEntryAndLogsMissingPeers) {
  StartServer();
  auto a = ConnectPlayer();
  auto b = ConnectPlayer();
  ASSERT_TRUE(a->WaitForMessage(multiplayer::RelayMessageCode::OtherPlayerConnectionEvent));
  platform::io::ByteWriter writer;
  writer.WriteU8(200);
  writer.WriteU8(1);
  OnRelayThread([&] {
    server_->SendToAllExcept({b->Id(), a->Id(), multiplayer::PlayerId(77), b->Id()}, b->Id(),
                             writer, DeliveryMethod::ReliableOrdered);
    server_->SendToAll({b->Id()}, writer, DeliveryMethod::ReliableOrdered);
    return 0;
  });
  EXPECT_TRUE(a->WaitForMessage([](const ReceivedMessage& m) {
    return m.bytes == std::vector<std::uint8_t>{200, 1};
  }));
  EXPECT_TRUE(b->WaitForMessage([](const ReceivedMessage& m) {
    return m.bytes == std::vector<std::uint8_t>{200, 1};
  }));
  EXPECT_EQ(
      capture_->WithTemplate("Cannot send message to player {PlayerId}, peer ID not found").size(),
      1u);
  EXPECT_EQ(b->CountInInbox(static_cast<multiplayer::RelayMessageCode>(200)), 0u);
}

// Each recipient gets the batch's messages in order but those that except it, whatever the
// order of the targets; a target listed twice gets them twice, as a send per message gives it;
// a target without a peer is logged once for the batch.
TEST_F(RelayServerLifecycleTest, SendEachToAllGivesEveryRecipientTheBatchInOrderButItsOwn) {
  StartServer();
  auto a = ConnectPlayer();
  auto b = ConnectPlayer();
  auto c = ConnectPlayer();
  ASSERT_TRUE(a->WaitForMessage(multiplayer::RelayMessageCode::OtherPlayerConnectionEvent));
  ASSERT_TRUE(a->WaitForMessage(multiplayer::RelayMessageCode::OtherPlayerConnectionEvent));
  ASSERT_TRUE(b->WaitForMessage(multiplayer::RelayMessageCode::OtherPlayerConnectionEvent));
  const std::vector<std::vector<std::uint8_t>> bytes{{200, 1}, {200, 2}, {200, 3}, {200, 4}};
  const std::vector<BatchedMessage> batch{
      {bytes[0], a->Id()}, {bytes[1], std::nullopt}, {bytes[2], b->Id()}, {bytes[3], a->Id()}};
  OnRelayThread([&] {
    server_->SendEachToAll({c->Id(), a->Id(), multiplayer::PlayerId(77), b->Id(), c->Id()}, batch,
                           DeliveryMethod::ReliableOrdered);
    return 0;
  });
  const auto received = [&](RelayTestClient& client, std::size_t count) {
    std::vector<std::uint8_t> seen;
    for (std::size_t i = 0; i < count; ++i) {
      const auto m = client.WaitForMessage(static_cast<multiplayer::RelayMessageCode>(200));
      if (!m || m->bytes.size() != 2) break;
      seen.push_back(m->bytes[1]);
    }
    return seen;
  };
  EXPECT_EQ(received(*a, 2), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(received(*b, 3), (std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_EQ(received(*c, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(
      capture_->WithTemplate("Cannot send message to player {PlayerId}, peer ID not found").size(),
      1u);
  // Nothing more came.
  EXPECT_FALSE(a->WaitForMessage(static_cast<multiplayer::RelayMessageCode>(200),
                                 std::chrono::milliseconds(200)));
  EXPECT_EQ(b->CountInInbox(static_cast<multiplayer::RelayMessageCode>(200)), 0u);
  EXPECT_EQ(c->CountInInbox(static_cast<multiplayer::RelayMessageCode>(200)), 0u);
}

}  // namespace
}  // namespace relay::testing
