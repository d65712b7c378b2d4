/*
 * These tests drive the running server the way game clients do: a connect ticket, a UDP handshake,
 * then binary messages whose first byte is the message code. Join has to succeed before a client
 * sends anything, and the area tests also wait for each client's own area answer before going on.
 * The send helpers write requests field by field, and FirstDeltaRecord turns component deltas back
 * into values that a wait can test. Since the server answers asynchronously, order is established
 * by waiting for a message that must follow the one in question, not by sleeping.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/ScopeComponents.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/RoomComponent.h"

namespace program_e2e {
namespace {

using multiplayer::RelayMessageCode;
using relay::testing::RelayTestClient;

// Codes of the game's own messages, written as the first byte. Waits take a RelayMessageCode, so
// these are cast to it there.
constexpr std::uint8_t kEnableCheats = 151;
constexpr std::uint8_t kMovieStarted = 153;
constexpr std::uint8_t kPingEcho = 154;
constexpr std::uint8_t kSkipMovie = 155;

// Copies the written bytes into a vector, so that a received message can be compared whole, code
// byte included.
std::vector<std::uint8_t> Bytes(const platform::io::ByteWriter& writer) {
  auto data = writer.Data();
  return {data.begin(), data.end()};
}

// The exact reply expected to a vote: for movie 7 with one vote from two connected players, the
// code is followed by 7, 1, 2.
std::vector<std::uint8_t> SkipVoteReply(std::int32_t movie, std::int32_t voters,
                                        std::int32_t connected) {
  platform::io::ByteWriter writer;
  writer.WriteU8(kSkipMovie);
  writer.WriteI32(movie);
  writer.WriteI32(voters);
  writer.WriteI32(connected);
  return Bytes(writer);
}

// A vote has the same layout as its reply, but both counts are sent as zero. The non-zero counts
// that come back are therefore the server's own.
bool SendSkipVote(RelayTestClient& client, std::int32_t movie) {
  platform::io::ByteWriter writer;
  writer.WriteU8(kSkipMovie);
  writer.WriteI32(movie);
  writer.WriteI32(0);
  writer.WriteI32(0);
  return client.Send(writer);
}

// The area is named in the message and not taken from the client's membership, which lets a client
// that has left an area still ask for a change to it.
bool SendEnableCheats(RelayTestClient& client, multiplayer::AreaId area, bool value) {
  platform::io::ByteWriter writer;
  writer.WriteU8(kEnableCheats);
  writer.WriteU16(area.Value());
  writer.WriteBool(value);
  return client.Send(writer);
}

// Here the area comes last, after the movie, unlike in SendEnableCheats where it comes first.
bool SendMovieStarted(RelayTestClient& client, std::int32_t movie, multiplayer::AreaId area) {
  platform::io::ByteWriter writer;
  writer.WriteU8(kMovieStarted);
  writer.WriteI32(movie);
  writer.WriteU16(area.Value());
  return client.Send(writer);
}

// False when the send fails or no echo arrives in time. The wait matches on the code alone, so the
// value 42 is not checked.
bool PingAndWait(RelayTestClient& client) {
  platform::io::ByteWriter ping;
  ping.WriteU8(kPingEcho);
  ping.WriteI64(42);
  return client.Send(ping) &&
         client.WaitForMessage(static_cast<RelayMessageCode>(kPingEcho)).has_value();
}

// The first record of a delta message (250) of the component with wire id `componentId`, read
// into a zero-valued component the way a client applies it.
template <class Component>
std::optional<Component> FirstDeltaRecord(const relay::testing::ReceivedMessage& message,
                                          std::uint8_t componentId) {
  // The code is byte 0 and the component id byte 1; the size is tested first so that a one-byte
  // message is not read past its end.
  if (message.Code() != RelayMessageCode::EcsDelta || message.bytes.size() < 2 ||
      message.bytes[1] != componentId) {
    return std::nullopt;
  }
  try {
    // The entity's id is read only to move the reader on to the component's data. Records after
    // the first are left unread.
    platform::io::ByteReader reader(message.bytes);
    reader.Skip(2);
    multiplayer::NetworkId::Read(reader);
    Component component{};
    component.ReadDelta(reader);
    return component;
  } catch (const platform::io::ReadError&) {
    // A record that ends too early counts as no match, so a waiting predicate passes over it and
    // the test does not end on an exception.
    return std::nullopt;
  }
}

class GameFlow : public SignOnServerTest<> {
 protected:
  // A player through the whole admission: connect step, UDP connection, handshake.
  std::optional<multiplayer::HandshakeMessage> Join(RelayTestClient& client,
                                                    const std::string& subject) {
    // Whichever step fails, the result is the same empty value, so callers print the server's
    // output to show the cause.
    const auto ticket = ConnectTicket(subject);
    if (!ticket) return std::nullopt;
    if (!client.Connect(port_, relay::testing::OptionsFor(*ticket))) return std::nullopt;
    return client.WaitForHandshake();
  }
};

TEST_F(GameFlow, PlayersGetTheHandshakeAndTheGameAnswersItsRpcs) {
  RelayTestClient first;
  RelayTestClient second;
  const auto firstHandshake = Join(first, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c01");
  ASSERT_TRUE(firstHandshake) << server_->Output();
  // The second player joins only after the first has its handshake; otherwise the list of other
  // players checked below could be empty.
  const auto secondHandshake = Join(second, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c02");
  ASSERT_TRUE(secondHandshake) << server_->Output();
  EXPECT_NE(firstHandshake->playerId, secondHandshake->playerId);
  EXPECT_EQ(secondHandshake->otherPlayers,
            std::vector<multiplayer::PlayerId>{firstHandshake->playerId});

  // The latency echo comes back to its sender alone, unreliable, with the same eight bytes.
  platform::io::ByteWriter ping;
  ping.WriteU8(kPingEcho);
  // Eight different byte values, so a swapped, dropped or repeated byte would show in the
  // comparison.
  ping.WriteI64(0x0102030405060708);
  ASSERT_TRUE(first.Send(ping));
  const auto echo = first.WaitForMessage(static_cast<RelayMessageCode>(kPingEcho));
  ASSERT_TRUE(echo) << server_->Output();
  EXPECT_EQ(echo->bytes, Bytes(ping));
  EXPECT_EQ(echo->delivery, platform::transport::DeliveryMethod::Unreliable);

  // Skip votes are counted against every connected player and answered to the voters.
  ASSERT_TRUE(SendSkipVote(first, 7));
  auto reply = first.WaitForMessage(static_cast<RelayMessageCode>(kSkipMovie));
  ASSERT_TRUE(reply) << server_->Output();
  EXPECT_EQ(reply->bytes, SkipVoteReply(7, 1, 2));
  ASSERT_TRUE(SendSkipVote(second, 7));
  // The second vote makes it 2 of 2, and both voters are told. The first player's 1 of 2 reply was
  // already taken by the wait above, so this wait gets the new one.
  for (RelayTestClient* voter : {&first, &second}) {
    reply = voter->WaitForMessage(static_cast<RelayMessageCode>(kSkipMovie));
    ASSERT_TRUE(reply) << server_->Output();
    EXPECT_EQ(reply->bytes, SkipVoteReply(7, 2, 2));
  }
  EXPECT_TRUE(server_->WaitForOutput("Skipping movie 7 as all players requested it"))
      << server_->Output();
  // The echo went to nobody else; the second player's later messages already arrived.
  EXPECT_EQ(second.CountInInbox(static_cast<RelayMessageCode>(kPingEcho)), 0u);
}

TEST_F(GameFlow, AreaJoinsAreAnsweredAndAnnouncedThroughTheRealServer) {
  RelayTestClient first;
  RelayTestClient second;
  ASSERT_TRUE(Join(first, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c11")) << server_->Output();
  ASSERT_TRUE(Join(second, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c12")) << server_->Output();
  ASSERT_TRUE(first.SendJoinArea(multiplayer::AreaId(9)));
  // The first player must be in the area before the second joins, or there would be nobody to
  // announce the newcomer to.
  ASSERT_TRUE(first.WaitForMessage(RelayMessageCode::AreaEvent)) << server_->Output();
  ASSERT_TRUE(second.SendJoinArea(multiplayer::AreaId(9)));
  ASSERT_TRUE(second.WaitForMessage(RelayMessageCode::AreaEvent)) << server_->Output();
  EXPECT_TRUE(first.WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent)) << server_->Output();
  // The newcomer gets the area's snapshot, which carries the game's room and movie state.
  EXPECT_TRUE(second.WaitForMessage(RelayMessageCode::EcsSnapshot)) << server_->Output();
}

TEST_F(GameFlow, MasterClientRoomRulesAndMoviesFollowTheAreasMembers) {
  constexpr std::uint8_t kAreaScopeComponentId = 1;
  constexpr std::uint8_t kRoomComponentId = 11;
  constexpr std::uint8_t kMovieComponentId = 12;
  const multiplayer::AreaId area(9);
  RelayTestClient first;
  RelayTestClient second;
  ASSERT_TRUE(Join(first, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c21")) << server_->Output();
  ASSERT_TRUE(Join(second, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c22")) << server_->Output();
  ASSERT_TRUE(first.SendJoinArea(area));
  ASSERT_TRUE(first.WaitForMessage(RelayMessageCode::AreaEvent)) << server_->Output();
  ASSERT_TRUE(second.SendJoinArea(area));
  ASSERT_TRUE(second.WaitForMessage(RelayMessageCode::AreaEvent)) << server_->Output();

  // The first member was master; when it leaves, the role passes to the one left.
  ASSERT_TRUE(first.SendLeaveArea());
  // Deltas that name another master, or belong to another component, do not match and the wait
  // goes on until one names the second player.
  const auto handOver = second.WaitForMessage([&](const relay::testing::ReceivedMessage& m) {
    const auto scope = FirstDeltaRecord<multiplayer::AreaScopeComponent>(m, kAreaScopeComponentId);
    return scope && scope->masterClient == second.Id();
  });
  EXPECT_TRUE(handOver) << server_->Output();

  // A player outside the area cannot change its rules; the echo shows the request was read.
  ASSERT_TRUE(SendEnableCheats(first, area, true));
  ASSERT_TRUE(PingAndWait(first)) << server_->Output();
  // Matches only a room delta with cheats on; one that carries them as off is passed over.
  const auto cheatsOn = [](const relay::testing::ReceivedMessage& m) {
    const auto room = FirstDeltaRecord<talvor::RoomComponent>(m, kRoomComponentId);
    return room && room->cheatsAllowed;
  };

  // A member's movie start reaches the area; anything the outsider changed would be ahead of it.
  ASSERT_TRUE(SendMovieStarted(second, 5, area));
  const auto movie = second.WaitForMessage([](const relay::testing::ReceivedMessage& m) {
    const auto component = FirstDeltaRecord<talvor::MovieComponent>(m, kMovieComponentId);
    if (!component) return false;
    const auto started = component->StartedSequences();
    return started && started->contains(5);
  });
  EXPECT_TRUE(movie) << server_->Output();
  // A zero wait looks only at what has already arrived, which is enough because the movie's delta
  // came after anything the outsider could have caused.
  EXPECT_FALSE(second.WaitForMessage(cheatsOn, 0ms)) << "a non-member switched cheats on";

  // A member can.
  ASSERT_TRUE(SendEnableCheats(second, area, true));
  // This also shows that the predicate can match, so the absence checked above means something.
  EXPECT_TRUE(second.WaitForMessage(cheatsOn)) << server_->Output();
}

TEST_F(GameFlow, TheFirstEligibleMainCharacterStartsTheChant) {
  constexpr std::uint8_t kMainCharacterArchetype = 3;
  constexpr std::uint8_t kMainCharacterComponentId = 9;
  constexpr std::uint8_t kBeguilingChant = 150;
  constexpr std::uint8_t kActive = 2;
  RelayTestClient player;
  const auto handshake = Join(player, "4e1b7d52-3c1a-4f0e-9a51-0d6c1a2b3c31");
  ASSERT_TRUE(handshake) << server_->Output();

  // The client's own main character in the global scope, eligible for the chant.
  const multiplayer::NetworkId id(handshake->playerId, handshake->nextEntitySequence);
  talvor::MainCharacterComponent character{};
  character.PlayerId_SetFromGame(handshake->playerId);
  character.BeguilingChantEligible_SetFromGame(true);
  platform::io::ByteWriter created;
  created.WriteU8(static_cast<std::uint8_t>(RelayMessageCode::EcsCreateEntity));
  // A default-made id in the scope's place stands for the global scope. One entity's metadata
  // follows, then one record of component 9.
  multiplayer::NetworkId().Write(created);
  created.WriteI32(1);
  multiplayer::MetadataComponent::Make(id, multiplayer::ArchetypeId(kMainCharacterArchetype),
                                       handshake->playerId)
      .Write(created);
  created.WriteU8(kMainCharacterComponentId);
  created.WriteI32(1);
  id.Write(created);
  character.Serialize(created);
  ASSERT_TRUE(player.Send(created));

  const auto chant = player.WaitForMessage(static_cast<RelayMessageCode>(kBeguilingChant));
  ASSERT_TRUE(chant) << server_->Output();
  // The whole message is two bytes, the code and the active state: 150, 2.
  EXPECT_EQ(chant->bytes, (std::vector<std::uint8_t>{kBeguilingChant, kActive}));
  EXPECT_EQ(chant->delivery, platform::transport::DeliveryMethod::ReliableOrdered);
}

}  // namespace
}  // namespace program_e2e
