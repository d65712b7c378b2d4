#include <gtest/gtest.h>

#include "FakeServerPort.h"
#include "platform/logging/CaptureSink.h"
#include "talvor/server/TalvorRpcHandler.h"

namespace talvor::server {
namespace {

using namespace test;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::transport::DeliveryMethod;
using Bytes = std::vector<std::uint8_t>;

class RpcHandlerTest : public ::testing::Test {
 protected:
  void Send(std::uint16_t sender, const Bytes& message) {
    ByteReader reader(message.data(), message.size());
    const std::uint8_t code = reader.ReadU8();
    handler.Handle(code, PlayerId(sender), reader);
  }
  const RoomComponent& Room(std::uint16_t area) {
    return port.world.Read<RoomComponent>(port.areas.at(AreaId(area)));
  }
  const MovieComponent& Movie(std::uint16_t area) {
    return port.world.Read<MovieComponent>(port.areas.at(AreaId(area)));
  }

  FakeServerPort port;
  TalvorRpcHandler handler{port, platform::logging::Logger("RelayServer")};
};

TEST_F(RpcHandlerTest, PingEchoGoesBackToSenderOnly) {
  port.connected = {PlayerId(1), PlayerId(2)};
  const Bytes ping = {154, 1, 2, 3, 4, 5, 6, 7, 0x88};
  Send(1, ping);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].to, PlayerId(1));
  EXPECT_EQ(port.sent[0].bytes, ping);
  EXPECT_EQ(port.sent[0].delivery, DeliveryMethod::Unreliable);
  Send(1, {154, 1, 2, 3});  // short: dropped
  EXPECT_EQ(port.sent.size(), 1u);
}

TEST_F(RpcHandlerTest, SkipVotesCountAgainstConnectedPlayers) {
  port.connected = {PlayerId(1), PlayerId(2), PlayerId(3)};
  const Bytes vote = {155, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto reply = [](int voters, int connected) {
    return Bytes{155, 7,
                 0,   0,
                 0,   static_cast<std::uint8_t>(voters),
                 0,   0,
                 0,   static_cast<std::uint8_t>(connected),
                 0,   0,
                 0};
  };
  Send(1, vote);
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].bytes, reply(1, 3));
  EXPECT_EQ(port.sent[0].delivery, DeliveryMethod::ReliableOrdered);
  port.sent.clear();
  Send(2, vote);
  EXPECT_EQ(port.sent.size(), 2u);
  for (const auto& s : port.sent) EXPECT_EQ(s.bytes, reply(2, 3));
  port.sent.clear();
  Send(2, vote);  // a second vote of the same player changes nothing
  EXPECT_EQ(port.sent[0].bytes, reply(2, 3));
  port.sent.clear();
  Send(3, vote);
  ASSERT_EQ(port.sent.size(), 3u);
  for (const auto& s : port.sent) EXPECT_EQ(s.bytes, reply(3, 3));
  EXPECT_EQ(handler.OpenSkipVotes(), 0u);
  port.sent.clear();
  Send(1, vote);
  EXPECT_EQ(port.sent[0].bytes, reply(1, 3));
  Send(1, {155, 7, 0, 0, 0, 0, 0});  // short: dropped
  EXPECT_EQ(port.sent.size(), 1u);
}

TEST_F(RpcHandlerTest, SkipVoteTableDropsAbandonedEntriesAndIsBounded) {
  port.connected = {PlayerId(1), PlayerId(2)};
  ByteWriter w;
  for (std::int32_t id = 0; id < 10; ++id) {
    const Bytes vote = {155, static_cast<std::uint8_t>(id), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Send(1, vote);
  }
  EXPECT_EQ(handler.OpenSkipVotes(), 10u);
  port.connected.erase(PlayerId(1));
  Send(2, {155, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(handler.OpenSkipVotes(), 0u);  // 2 of 2... then reply cleared it; others abandoned

  port.connected = {PlayerId(1), PlayerId(2)};
  for (std::size_t id = 0; id < TalvorRpcHandler::kMaxOpenSkipVotes + 10; ++id) {
    handler.HandleSkipMovie(PlayerId(1), SkipMovieData{static_cast<std::int32_t>(id), 0, 0});
  }
  EXPECT_EQ(handler.OpenSkipVotes(), TalvorRpcHandler::kMaxOpenSkipVotes);
}

TEST_F(RpcHandlerTest, RoomRulesOnlyFromMembers) {
  port.connected = {PlayerId(1), PlayerId(2)};
  port.AddArea(AreaId(5));
  port.Join(PlayerId(1), AreaId(5));
  auto before = Room(5);

  Send(2, {151, 5, 0, 1});  // not a member
  EXPECT_EQ(Room(5), before);
  Send(1, {151, 9, 0, 1});  // no such area
  EXPECT_EQ(Room(5), before);
  Send(1, {151, 5, 0});  // short
  EXPECT_EQ(Room(5), before);

  Send(1, {151, 5, 0, 1});
  EXPECT_TRUE(Room(5).cheatsAllowed);
  EXPECT_EQ(Room(5).dirtyMask, before.dirtyMask | 0x80);
  Send(1, {151, 5, 0, 2});  // any byte other than 1 is false
  EXPECT_FALSE(Room(5).cheatsAllowed);
}

TEST_F(RpcHandlerTest, MoviesMarkedOnceAndMalformedTextIsLeftAlone) {
  port.AddArea(AreaId(3));
  port.Join(PlayerId(1), AreaId(3));
  Send(1, {153, 5, 0, 0, 0, 3, 0});
  EXPECT_EQ(Movie(3).startedSequencesEncoded, std::optional<std::string>("5"));
  EXPECT_EQ(Movie(3).dirtyMask, 0x01);
  port.world.Get<MovieComponent>(port.areas.at(AreaId(3))).dirtyMask = 0;
  Send(1, {153, 5, 0, 0, 0, 3, 0});
  EXPECT_EQ(Movie(3).dirtyMask, 0);
  Send(1, {153, 2, 0, 0, 0, 3, 0});
  EXPECT_EQ(Movie(3).startedSequencesEncoded, std::optional<std::string>("2;5"));
  Send(1, {152, 5, 0, 0, 0, 3, 0});
  EXPECT_EQ(Movie(3).finishedSequencesEncoded, std::optional<std::string>("5"));
  Send(1, {152, 6, 0, 0, 0});  // only four payload bytes
  EXPECT_EQ(Movie(3).finishedSequencesEncoded, std::optional<std::string>("5"));
  Send(2, {152, 6, 0, 0, 0, 3, 0});  // not a member
  EXPECT_EQ(Movie(3).finishedSequencesEncoded, std::optional<std::string>("5"));

  port.world.Get<MovieComponent>(port.areas.at(AreaId(3))).startedSequencesEncoded = "x;1";
  EXPECT_NO_THROW(Send(1, {153, 9, 0, 0, 0, 3, 0}));
  EXPECT_EQ(Movie(3).startedSequencesEncoded, std::optional<std::string>("x;1"));
}

TEST_F(RpcHandlerTest, ChantFromClientIsOnlyLogged) {
  platform::logging::ScopedCapture capture;
  Send(1, {150, 2});
  Send(1, {150});
  EXPECT_TRUE(port.sent.empty());
  EXPECT_EQ(
      capture->WithTemplate("Received BeguilingChant RPC from client, which is unexpected").size(),
      1u);
}

}  // namespace
}  // namespace talvor::server
