/*
 * Drives a running relay through client admission: the ticket lookup, the already-connected check,
 * player id assignment and the validators, then the ways a connection ends, by refusal, kick,
 * timeout or the client leaving. Each test connects clients to the relay's port and checks the
 * bytes they receive, the log templates captured and, where needed, relay state read through
 * OnRelayThread. Tests that need their own settings, validators or handlers call MakeServer first,
 * add them, and only then call StartServer. A refusal reaches the client as one reason byte in its
 * disconnect data, which RefusalByte extracts.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "multiplayer/DisconnectedReason.h"
#include "platform/transport/TestSupport.h"
#include "platform/transport/Vectors.h"
#include "relay/server/RelayServerFixture.h"
#include "relay/server/SelfHostedConnectionValidator.h"

namespace relay::testing {
namespace {

using multiplayer::DisconnectedReason;
using multiplayer::PlayerId;
using multiplayer::PlayerIdAssignmentMode;
using multiplayer::RelayMessageCode;
using platform::io::Guid;

// The reason byte a refused or kicked client received.
std::optional<std::uint8_t> RefusalByte(RelayTestClient& client) {
  // No disconnect and a payload that is not exactly one byte both give nullopt, which equals no
  // expected byte. Reason 0 thus stays distinct from a refusal that never came.
  const auto end = client.WaitForDisconnect();
  if (!end || end->data.size() != 1) return std::nullopt;
  return end->data[0];
}

// Starts no server of its own, so each test can still change settings or add handlers before
// StartServer.
class RelayServerAdmissionTest : public RelayServerTest {};

TEST_F(RelayServerAdmissionTest, FirstPlayerGetsThe29ByteHandshakeAndTelemetryOnAWorker) {
  StartServer();
  const Guid user = Guid::NewGuid();
  const multiplayer::ConnectionTicket used = tickets_.Issue(user);
  RelayTestClient client;
  // Connected by hand rather than through ConnectPlayer, because the raw handshake, its delivery
  // method and the spent ticket are all checked below.
  ASSERT_TRUE(client.Connect(Port(), OptionsFor(used)));
  const auto raw = client.WaitForMessage(RelayMessageCode::HandshakeConnected);
  ASSERT_TRUE(raw.has_value());
  // One code byte, two length bytes, 16 ticket bytes and the ten-byte tail make 29. Later checks
  // index into the message, so a wrong size must end the test here.
  ASSERT_EQ(raw->bytes.size(), 29u);
  EXPECT_EQ(raw->delivery, platform::transport::DeliveryMethod::ReliableOrdered);
  // 255, u16 16, ticket, PlayerId 1, next sequence 1, no others.
  EXPECT_EQ(raw->bytes[0], 255);
  EXPECT_EQ(raw->bytes[1], 16);
  EXPECT_EQ(raw->bytes[2], 0);
  const std::array<std::uint8_t, 10> tail{1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The tail starts at 19, after code (1), length (2) and ticket (16). The size check above keeps
  // the ten-byte comparison in bounds.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), raw->bytes.begin() + 19));

  platform::io::ByteReader reader(raw->bytes);
  // Skips the message code, since HandshakeMessage::Read starts at the ticket field.
  reader.ReadU8();
  const auto handshake = multiplayer::HandshakeMessage::Read(reader);
  // The handshake hands out the next ticket and the used one stops resolving.
  Guid resolved;
  EXPECT_TRUE(tickets_.TryResolve(handshake.ticket, resolved));
  EXPECT_EQ(resolved, user);
  EXPECT_NE(handshake.ticket, used);
  EXPECT_FALSE(tickets_.TryResolve(used, resolved));

  // The report comes from another thread, so it is waited for before the list of reporting threads
  // is read.
  EXPECT_EQ(telemetry_.WaitForCounts(1), std::vector<std::int32_t>{1});
  EXPECT_NE(telemetry_.Threads().at(0), std::this_thread::get_id());
  EXPECT_TRUE(capture_->Contains("Connection request from [{Ip}] accepted (user [{Guid}])"));
  EXPECT_TRUE(capture_->Contains("Player {UserId} connected as peer {PlayerId}"));
}

TEST_F(RelayServerAdmissionTest, OthersAreListedAndToldOfConnectsAndDisconnects) {
  StartServer();
  // Entity 41 exists for player 2 before anyone connects. The second client gets id 2, so its next
  // sequence must be 41 + 1 = 42.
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
  // Code 252, the player id as two bytes with the low one first, then 1 for a connect; the same
  // message ends in 0 for a disconnect.
  EXPECT_EQ(connected->bytes, (std::vector<std::uint8_t>{252, 2, 0, 1}));
  EXPECT_EQ(secondClient->CountInInbox(RelayMessageCode::OtherPlayerConnectionEvent), 0u);

  secondClient->Disconnect();
  const auto gone = first->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->bytes, (std::vector<std::uint8_t>{252, 2, 0, 0}));
  // One report per change: 1 after the first connect, 2 after the second, 1 after the second
  // client leaves.
  EXPECT_EQ(telemetry_.WaitForCounts(3), (std::vector<std::int32_t>{1, 2, 1}));
}

TEST_F(RelayServerAdmissionTest, UnknownTicketIsRefusedWith4BeforeTheValidators) {
  MakeServer();
  std::atomic<bool> validatorAsked{false};
  // Declared after the flag and so destroyed before it: the validator added below holds a
  // reference to the flag and must not run once it is gone.
  const StopsServerOnExit stop(*this);
  // The assignment yields true, so this validator records that it was asked and accepts.
  server_->ConnectionValidators.Add([&](auto&, auto&, auto&) { return validatorAsked = true; });
  StartServer();
  RelayTestClient client;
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
  // A fresh, valid ticket for the same user, so the refusal can only come from the user being
  // connected already.
  ASSERT_TRUE(second.Connect(Port(), OptionsFor(tickets_.Issue(user))));
  EXPECT_EQ(RefusalByte(second), std::uint8_t{5});
  EXPECT_TRUE(capture_->Contains(
      "Connection request from [{Ip}] rejected: already connected (user [{Guid}])"));
  EXPECT_TRUE(first->IsConnected());
}

TEST_F(RelayServerAdmissionTest, ShortTicketFieldIsRefusedWith3) {
  StartServer();
  platform::io::ByteWriter data;
  // The length matches the 15 bytes that follow, so the field is well formed but one byte short of
  // a ticket.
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
  // A request sent while the user still counts as connected would be refused with 5 and never
  // reach id assignment.
  ASSERT_TRUE(WaitUntil([&] { return OnRelayThread([&] { return !peers_.IsConnected(user); }); }));
  RelayTestClient again;
  // The user's first connection was given id 1, and that assignment outlives the disconnect, so
  // demanding exactly 5 contradicts it.
  ASSERT_TRUE(again.Connect(
      Port(), OptionsFor(tickets_.Issue(user), PlayerIdAssignmentMode::Exact, PlayerId(5))));
  EXPECT_EQ(RefusalByte(again), std::uint8_t{0});
  EXPECT_TRUE(capture_->Contains("Failed to assign player Id for user [{Guid}]"));
}

TEST_F(RelayServerAdmissionTest, FullListedServerRefusesWith6AndFirstRefusingValidatorWins) {
  settings_["ServerList:Enabled"] = "true";
  settings_["ServerList:MaxPlayers"] = "1";
  MakeServer();
  std::atomic<bool> laterAsked{false};
  const StopsServerOnExit stop(*this);
  server_->ConnectionValidators.Add([&](auto&, auto&, auto&) { return laterAsked = true; });
  StartServer();
  auto first = ConnectPlayer();
  // Admitting the first player asks this validator too. The flag is cleared so that it speaks only
  // for the second request.
  laterAsked = false;
  RelayTestClient second;
  ASSERT_TRUE(second.Connect(Port(), OptionsFor(tickets_.Issue(Guid::NewGuid()))));
  EXPECT_EQ(RefusalByte(second), std::uint8_t{6});
  EXPECT_TRUE(capture_->Contains(
      "Connection request from [{Ip}] rejected: server is full ({Count}/{Max})"));
  EXPECT_FALSE(laterAsked);
  validator_->StopAsync({});
  // Stopping the capacity validator removes its own entry, leaving the one this test added.
  EXPECT_EQ(server_->ConnectionValidators.Count(), 1u);
}

TEST_F(RelayServerAdmissionTest, ValidatorRefusingWithoutReasonRefusesWith0) {
  MakeServer();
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
  // Takes the notice of the second connect out of the inbox, so the next one read is the kick's.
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
  // A round trip through the relay thread lets work set off by the kicks finish before the checks
  // that nothing happened.
  OnRelayThread([] { return 0; });
  EXPECT_TRUE(capture_->WithTemplate("Cannot kick user [{Guid}], peer not found").empty());
  EXPECT_TRUE(stays->IsConnected());
}

TEST_F(RelayServerAdmissionTest, ThrowingConnectHandlerDisconnectsThePeerAndAdmissionGoesOn) {
  MakeServer();
  int calls = 0;
  const StopsServerOnExit stop(*this);
  server_->OnPlayerConnected.Add([&](auto&, PlayerId, const Guid&) {
    // Only the first call throws, so the same handler lets the next player in.
    if (++calls == 1) throw std::runtime_error("subscriber failed");
  });
  StartServer();
  RelayTestClient failed;
  ASSERT_TRUE(failed.Connect(Port(), OptionsFor(tickets_.Issue(Guid::NewGuid()))));
  // Never left connected and unknown: the relay ends the connection.
  ASSERT_TRUE(failed.WaitForDisconnect().has_value());
  EXPECT_TRUE(WaitUntil([&] { return capture_->Contains("Error handling connection request"); }));
  auto next = ConnectPlayer();
  EXPECT_TRUE(next->IsConnected());
  // The network context and the peer table are separate records, and a failed admission could
  // linger in either. Both must hold only the second player.
  EXPECT_EQ(OnRelayThread([&] { return server_->NetworkContext().ConnectedPlayerList().size(); }),
            1u);
  EXPECT_EQ(OnRelayThread([&] { return peers_.ConnectedPeerCount(); }), 1);
}

// Connect requests with unknown tickets from 20 sources, five each with newer times, as a
// forged flood sends them. Each used to write its own Warning (10,000 forged requests a
// second gave as many lines); every request still gets its reject, and the lines share the
// capped bad-input path of 10 a second.
TEST_F(RelayServerAdmissionTest, RefusalsOfAForgedFloodAreLoggedAtACappedRate) {
  StartServer();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<transport_test::RawUdp>> sources;
  for (int i = 0; i < 20; ++i) sources.push_back(std::make_unique<transport_test::RawUdp>());
  for (std::uint8_t round = 1; round <= 5; ++round) {
    for (auto& source : sources) {
      auto request = transport_test::Hex(transport_test::kRequestV1);
      request[5] = round;  // a newer connection time: a new request each round
      source->SendTo(Port(), request);
      // The second byte must equal this round's time, so a late reject from an earlier round is
      // not taken for this one. The last byte is reason 4, the unknown ticket.
      const auto reject = source->ReceiveWhere([&](const transport_test::Bytes& d) {
        return d.size() == 10 && d[0] == 0x07 && d[1] == round && d[9] == 4;
      });
      ASSERT_TRUE(reject) << "round " << int{round};
    }
  }
  // The cast drops the fraction, and the 2 added covers partly used seconds at both ends. A run of
  // 0.4 s gives 0 + 2, allowing 20 lines at ten a second for 100 requests.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count() +
      2;
  const auto lines =
      capture_->WithTemplate("Connection request from [{Ip}] rejected: invalid or expired ticket");
  // Without a lower bound, logging nothing at all would pass.
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds * BadInputLog::kDefaultLinesPerSecond));
}

// A peer that timed out used to free its id for the next player at once, and the relay,
// keyed by that id, applied the old peer's disconnect to the newcomer (its joins then went
// unanswered) and refused the old user as already connected until restart. The timed-out
// peer's disconnect is handled before its id serves anyone else: the newcomer, who gets the
// id, is served, and the old user gets back in.
TEST_F(RelayServerAdmissionTest, AnIdFreedByATimeoutServesTheNextPlayerAndTheOldUserComesBack) {
  StartServer();
  const Guid silentUser = Guid::NewGuid();
  platform::io::ByteWriter data;
  OptionsFor(tickets_.Issue(silentUser)).Write(data);
  // The reference request's header and address, then this relay's connect data.
  auto request = transport_test::Hex(transport_test::kRequestV1);
  request.resize(34);
  const auto options = data.Data();
  request.insert(request.end(), options.begin(), options.end());
  // A raw socket answers nothing by itself, so after the accept the relay hears no more from this
  // peer.
  transport_test::RawUdp silent;
  silent.SendTo(Port(), request);
  const auto accept = silent.ReceiveWhere(
      [](const transport_test::Bytes& d) { return d.size() == 15 && d[0] == 0x06; });
  ASSERT_TRUE(accept);
  EXPECT_EQ((*accept)[11], 0) << "the silent peer holds id 0";
  // It never answers: the relay's 5 s timeout ends it.
  ASSERT_TRUE(
      WaitUntil([&] { return capture_->Contains("Peer {PlayerId} (user [{Guid}]) disconnected"); },
                std::chrono::seconds(15)));

  auto newcomer = ConnectPlayer();
  ASSERT_TRUE(newcomer->IsConnected());
  // An answered join shows that the relay still knows the newcomer under the reused id.
  ASSERT_TRUE(newcomer->SendJoinArea(multiplayer::AreaId(3)));
  EXPECT_TRUE(newcomer->WaitForMessage(RelayMessageCode::AreaEvent));
  // Were the old user still listed as connected, this would be refused with 5.
  auto back = ConnectPlayer(silentUser);
  EXPECT_TRUE(back->IsConnected());
  EXPECT_TRUE(newcomer->IsConnected());
}

}  // namespace
}  // namespace relay::testing
