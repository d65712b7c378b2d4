/*
 * Runs a relay server against real test clients and checks who is let in, what each side is told
 * and what is logged. A client presents a ticket issued for a user; the server either answers with
 * a handshake or ends the connection with a single reason byte. Tests that register a validator or
 * handler call MakeServer first, add it, and then call StartServer; the others call StartServer
 * alone. Server state is read through OnRelayThread, and effects that arrive later are awaited
 * before they are checked.
 */
#include <gtest/gtest.h>

#include <array>

#include "multiplayer/DisconnectedReason.h"
#include "relay/RelayServerFixture.h"
#include "relay/SelfHostedConnectionValidator.h"

namespace relay::testing {
namespace {

using multiplayer::DisconnectedReason;
using multiplayer::PlayerId;
using multiplayer::PlayerIdAssignmentMode;
using multiplayer::RelayMessageCode;
using platform::io::Guid;

// The reason byte a refused or kicked client received.
std::optional<std::uint8_t> RefusalByte(RelayTestClient& client) {
  const auto end = client.WaitForDisconnect();
  // No disconnect in time, or a payload that is not exactly one byte, gives nullopt, which never
  // equals an expected reason, so the comparison in the test fails.
  if (!end || end->data.size() != 1) return std::nullopt;
  return end->data[0];
}

class RelayServerAdmissionTest : public RelayServerTest {};

TEST_F(RelayServerAdmissionTest, FirstPlayerGetsThe29ByteHandshakeAndTelemetryOnAWorker) {
  StartServer();
  const Guid user = Guid::NewGuid();
  // Kept so that the test can later show that this ticket was spent by connecting.
  const multiplayer::ConnectionTicket used = tickets_.Issue(user);
  RelayTestClient client;
  ASSERT_TRUE(client.Connect(Port(), OptionsFor(used)));
  const auto raw = client.WaitForMessage(RelayMessageCode::HandshakeConnected);
  ASSERT_TRUE(raw.has_value());
  // Has to abort on a mismatch, because the checks below index into these bytes.
  ASSERT_EQ(raw->bytes.size(), 29u);
  EXPECT_EQ(raw->delivery, platform::transport::DeliveryMethod::ReliableOrdered);
  // 255, u16 16, ticket, PlayerId 1, next sequence 1, no others.
  EXPECT_EQ(raw->bytes[0], 255);
  EXPECT_EQ(raw->bytes[1], 16);
  EXPECT_EQ(raw->bytes[2], 0);
  // The tail starts at offset 19: one byte of message code, two of length and sixteen of ticket.
  // Its ten bytes then end exactly at 29. Numbers are little-endian, so player 1 is written as 1,
  // 0.
  const std::array<std::uint8_t, 10> tail{1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), raw->bytes.begin() + 19));

  platform::io::ByteReader reader(raw->bytes);
  // Skips the message code, which HandshakeMessage::Read does not consume itself.
  reader.ReadU8();
  const auto handshake = multiplayer::HandshakeMessage::Read(reader);
  // The handshake hands out the next ticket and the used one stops resolving.
  Guid resolved;
  EXPECT_TRUE(tickets_.TryResolve(handshake.ticket, resolved));
  EXPECT_EQ(resolved, user);
  EXPECT_NE(handshake.ticket, used);
  EXPECT_FALSE(tickets_.TryResolve(used, resolved));

  EXPECT_EQ(telemetry_.WaitForCounts(1), std::vector<std::int32_t>{1});
  EXPECT_NE(telemetry_.Threads().at(0), std::this_thread::get_id());
  // Log checks match the message template, with its placeholders unfilled, so they do not depend
  // on the address or the user.
  EXPECT_TRUE(capture_->Contains("Connection request from [{Ip}] accepted (user [{Guid}])"));
  EXPECT_TRUE(capture_->Contains("Player {UserId} connected as peer {PlayerId}"));
}

TEST_F(RelayServerAdmissionTest, OthersAreListedAndToldOfConnectsAndDisconnects) {
  StartServer();
  // Placed before anyone joins and owned by player 2, the number the second client will get. Its
  // sequence is 41, so that client must be told to go on from 42; starting at 1 could run into the
  // existing entity.
  world_.Add(multiplayer::NetworkId(PlayerId(2), 41), PlayerId(2));
  auto first = ConnectPlayer();
  multiplayer::HandshakeMessage second;
  auto secondClient = ConnectPlayer(Guid::NewGuid(), &second);
  EXPECT_EQ(second.playerId, PlayerId(2));
  EXPECT_EQ(second.otherPlayers, std::vector<PlayerId>{PlayerId(1)});
  // Entities left from an earlier connection keep their numbers free.
  EXPECT_EQ(second.nextEntitySequence, 42);

  const auto connected = first->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(connected.has_value());
  // Message code 252, the player number 2 in two bytes, then 1 for connected. The disconnect below
  // differs only in its last byte, 0.
  EXPECT_EQ(connected->bytes, (std::vector<std::uint8_t>{252, 2, 0, 1}));
  EXPECT_EQ(secondClient->CountInInbox(RelayMessageCode::OtherPlayerConnectionEvent), 0u);

  secondClient->Disconnect();
  // The earlier wait already took the connect event, so this one yields the next event of the same
  // kind.
  const auto gone = first->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->bytes, (std::vector<std::uint8_t>{252, 2, 0, 0}));
  // One report per change: first player in, second in, second out.
  EXPECT_EQ(telemetry_.WaitForCounts(3), (std::vector<std::int32_t>{1, 2, 1}));
}

TEST_F(RelayServerAdmissionTest, UnknownTicketIsRefusedWith4BeforeTheValidators) {
  MakeServer();
  bool validatorAsked = false;
  // The assignment also serves as the return value, so this validator records the call and
  // accepts. It would let the client in if it were reached.
  server_->ConnectionValidators.Add([&](auto&, auto&, auto&) { return validatorAsked = true; });
  StartServer();
  RelayTestClient client;
  // A well-formed ticket that was never issued, so only the lookup can fail.
  ASSERT_TRUE(client.Connect(Port(), OptionsFor(multiplayer::ConnectionTicket(Guid::NewGuid()))));
  EXPECT_EQ(RefusalByte(client), std::uint8_t{4});
  EXPECT_TRUE(
      capture_->Contains("Connection request from [{Ip}] rejected: invalid or expired ticket"));
  EXPECT_FALSE(validatorAsked);
}

TEST_F(RelayServerAdmissionTest, SecondConnectionOfAConnectedUserIsRefusedWith5) {
  StartServer();
  const Guid user = Guid::NewGuid();
  auto first = ConnectPlayer(user);
  RelayTestClient second;
  // The ticket is new and valid, which leaves the user's existing connection as the only ground
  // for refusal.
  ASSERT_TRUE(second.Connect(Port(), OptionsFor(tickets_.Issue(user))));
  EXPECT_EQ(RefusalByte(second), std::uint8_t{5});
  EXPECT_TRUE(capture_->Contains(
      "Connection request from [{Ip}] rejected: already connected (user [{Guid}])"));
  EXPECT_TRUE(first->IsConnected());
}

TEST_F(RelayServerAdmissionTest, ShortTicketFieldIsRefusedWith3) {
  StartServer();
  platform::io::ByteWriter data;
  // The length prefix says 15 and 15 bytes follow, so the data is consistent in itself and only
  // the ticket size is wrong: a full ticket has 16. ConnectRaw sends it as it stands, without
  // going through OptionsFor.
  data.WriteU16(15);
  for (int i = 0; i < 15; ++i) data.WriteU8(0xAB);
  data.WriteU8(0);
  data.WriteU16(0);
  RelayTestClient client;
  ASSERT_TRUE(client.ConnectRaw(Port(), data.Data()));
  EXPECT_EQ(RefusalByte(client), std::uint8_t{3});
  EXPECT_TRUE(
      capture_->Contains("Connection request from [{Ip}] rejected: invalid connection options"));
  EXPECT_TRUE(capture_->Contains("Error handling connection request"));
}

TEST_F(RelayServerAdmissionTest, ContradictedPlayerIdIsRefusedWith0) {
  StartServer();
  const Guid user = Guid::NewGuid();
  auto first = ConnectPlayer(user);
  first->Disconnect();
  // The server learns of the disconnect some time after the client asks for it. Reconnecting
  // sooner could be refused with 5, as still connected, instead of reaching the player number
  // check.
  ASSERT_TRUE(WaitUntil([&] { return OnRelayThread([&] { return !peers_.IsConnected(user); }); }));
  RelayTestClient again;
  // As the first player on a new server the user had number 1, so demanding exactly 5 contradicts
  // it, even though the user has left in between.
  ASSERT_TRUE(again.Connect(
      Port(), OptionsFor(tickets_.Issue(user), PlayerIdAssignmentMode::Exact, PlayerId(5))));
  EXPECT_EQ(RefusalByte(again), std::uint8_t{0});
  EXPECT_TRUE(capture_->Contains("Failed to assign player Id for user [{Guid}]"));
}

TEST_F(RelayServerAdmissionTest, FullListedServerRefusesWith6AndFirstRefusingValidatorWins) {
  MakeServer();
  ServerListOptions listing;
  listing.Enabled = true;
  listing.MaxPlayers = 1;
  SelfHostedConnectionValidator validator(*server_, tickets_, peers_, listing,
                                          platform::logging::Logger("validator"));
  // Registers the capacity check. It has to come before the Add below, because validators are
  // asked in the order they were added and the test needs the recording one to be second.
  validator.StartAsync({});
  bool laterAsked = false;
  server_->ConnectionValidators.Add([&](auto&, auto&, auto&) { return laterAsked = true; });
  StartServer();
  auto first = ConnectPlayer();
  // The first player passed the capacity check and so reached the second validator, which set the
  // flag. Without the reset the final check would fail.
  laterAsked = false;
  RelayTestClient second;
  ASSERT_TRUE(second.Connect(Port(), OptionsFor(tickets_.Issue(Guid::NewGuid()))));
  EXPECT_EQ(RefusalByte(second), std::uint8_t{6});
  EXPECT_TRUE(capture_->Contains(
      "Connection request from [{Ip}] rejected: server is full ({Count}/{Max})"));
  EXPECT_FALSE(laterAsked);
  validator.StopAsync({});
  // Stopping takes the capacity check out again and leaves the validator added by the test.
  EXPECT_EQ(server_->ConnectionValidators.Count(), 1u);
}

TEST_F(RelayServerAdmissionTest, ValidatorRefusingWithoutReasonRefusesWith0) {
  MakeServer();
  // Returns false without touching its arguments, so no reason is supplied and the client sees 0.
  server_->ConnectionValidators.Add([](auto&, auto&, auto&) { return false; });
  StartServer();
  RelayTestClient client;
  ASSERT_TRUE(client.Connect(Port(), OptionsFor(tickets_.Issue(Guid::NewGuid()))));
  EXPECT_EQ(RefusalByte(client), std::uint8_t{0});
}

TEST_F(RelayServerAdmissionTest, KickSendsByte7AndTellsTheOthers) {
  StartServer();
  const Guid user = Guid::NewGuid();
  auto stays = ConnectPlayer();
  auto kicked = ConnectPlayer(user);
  // Takes the event for the second player's arrival, so that the later wait returns the one for
  // the kick.
  ASSERT_TRUE(stays->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent).has_value());
  server_->KickPlayer(user, static_cast<std::uint8_t>(DisconnectedReason::Kicked));
  const auto end = kicked->WaitForDisconnect();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, platform::transport::DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(end->data, std::vector<std::uint8_t>{7});
  const auto notice = stays->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->bytes, (std::vector<std::uint8_t>{
                               252, static_cast<std::uint8_t>(kicked->Id().Value()), 0, 0}));

  // Users that are not connected, or never were: nothing happens, nothing is logged.
  capture_->Clear();
  server_->KickPlayer(user, 7);
  server_->KickPlayer(Guid::NewGuid(), 7);
  // An empty task serves as a barrier: without it the log could be examined before the relay
  // thread had got to the kicks.
  OnRelayThread([] { return 0; });
  EXPECT_TRUE(capture_->WithTemplate("Cannot kick user [{Guid}], peer not found").empty());
  EXPECT_TRUE(stays->IsConnected());
}

TEST_F(RelayServerAdmissionTest, ThrowingConnectHandlerDisconnectsThePeerAndAdmissionGoesOn) {
  MakeServer();
  int calls = 0;
  server_->OnPlayerConnected.Add([&](auto&, PlayerId, const Guid&) {
    // Only the first call throws, so the same handler lets the next player through.
    if (++calls == 1) throw std::runtime_error("subscriber failed");
  });
  StartServer();
  RelayTestClient failed;
  ASSERT_TRUE(failed.Connect(Port(), OptionsFor(tickets_.Issue(Guid::NewGuid()))));
  // Never left connected and unknown: the relay ends the connection.
  ASSERT_TRUE(failed.WaitForDisconnect().has_value());
  // Polled because the client may see the disconnect before the log entry is written.
  EXPECT_TRUE(WaitUntil([&] { return capture_->Contains("Error handling connection request"); }));
  auto next = ConnectPlayer();
  EXPECT_TRUE(next->IsConnected());
  // Just the second player counts, here and in the peer table below: the failed admission must
  // leave no entry in either. Both are read on the relay thread, which may be changing them.
  EXPECT_EQ(OnRelayThread([&] { return server_->NetworkContext().ConnectedPlayerList().size(); }),
            1u);
  EXPECT_EQ(OnRelayThread([&] { return peers_.ConnectedPeerCount(); }), 1);
}

}  // namespace
}  // namespace relay::testing
