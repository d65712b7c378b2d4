#include <gtest/gtest.h>

#include "FakeServerPort.h"
#include "platform/logging/CaptureSink.h"
#include "relay/server/BadInputLog.h"
#include "talvor/common/MovieSequences.h"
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

  // The table as a whole stays bounded when many voters fill it together.
  constexpr std::size_t kVoters =
      TalvorRpcHandler::kMaxOpenSkipVotes / TalvorRpcHandler::kMaxOpenSkipVotesPerVoter + 2;
  port.connected.clear();
  for (std::uint16_t voter = 1; voter <= kVoters; ++voter) port.connected.insert(PlayerId(voter));
  std::int32_t id = 0;
  for (std::uint16_t voter = 1; voter <= kVoters; ++voter) {
    for (std::size_t i = 0; i < TalvorRpcHandler::kMaxOpenSkipVotesPerVoter; ++i) {
      handler.HandleSkipMovie(PlayerId(voter), SkipMovieData{id++, 0, 0});
    }
  }
  EXPECT_EQ(handler.OpenSkipVotes(), TalvorRpcHandler::kMaxOpenSkipVotes);
}

// One client voting to skip movie after movie used to open one table entry per id, up to the
// table's 1,024, after which nobody's vote for a new movie was taken. Its open votes are now
// capped: past the cap its oldest vote gives way, and others' votes still open entries.
TEST_F(RpcHandlerTest, OneVoterCannotFillTheSkipVoteTable) {
  port.connected = {PlayerId(1), PlayerId(2), PlayerId(3)};
  for (std::int32_t id = 0; id < 5000; ++id) {
    handler.HandleSkipMovie(PlayerId(1), SkipMovieData{id, 0, 0});
  }
  EXPECT_EQ(handler.OpenSkipVotesOf(PlayerId(1)), TalvorRpcHandler::kMaxOpenSkipVotesPerVoter);
  EXPECT_EQ(handler.OpenSkipVotes(), TalvorRpcHandler::kMaxOpenSkipVotesPerVoter);

  // Its newest votes are the ones kept: a second voter on the latest movie is counted with it.
  port.sent.clear();
  handler.HandleSkipMovie(PlayerId(2), SkipMovieData{4999, 0, 0});
  ASSERT_EQ(port.sent.size(), 2u);
  ByteReader reply(port.sent[0].bytes.data(), port.sent[0].bytes.size());
  EXPECT_EQ(reply.ReadU8(), 155);
  EXPECT_EQ(reply.ReadI32(), 4999);
  EXPECT_EQ(reply.ReadI32(), 2) << "voters";
  EXPECT_EQ(reply.ReadI32(), 3) << "connected";

  // Another player's vote for a new movie is taken.
  handler.HandleSkipMovie(PlayerId(3), SkipMovieData{-7, 0, 0});
  EXPECT_EQ(handler.OpenSkipVotesOf(PlayerId(3)), 1u);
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

// Distinct movie-started RPCs with 11-character ids used to grow the area's Movie text past the
// 65,534 bytes a string field can carry (the list was capped by id count only). From then on
// every write of the Movie delta threw. A mark is refused when its text would pass the limit;
// a text exactly at the limit is taken and can still be written.
TEST_F(RpcHandlerTest, AMovieMarkThatWouldPassTheStringLimitIsRefused) {
  port.AddArea(AreaId(3));
  port.Join(PlayerId(1), AreaId(3));
  MovieSequenceSet ids;
  for (std::int32_t i = 0; i < 5461; ++i) ids.insert(-1'000'000'000 - i);  // 11 characters each
  auto& movie = port.world.Get<MovieComponent>(port.areas.at(AreaId(3)));
  movie.SetStartedSequences(ids);
  ASSERT_EQ(movie.startedSequencesEncoded->size(), 5461u * 12u - 1u);  // 65,531 bytes

  auto mark = [](std::int32_t id) {
    ByteWriter w;
    w.WriteU8(153);
    w.WriteI32(id);
    w.WriteU16(3);
    return Bytes(w.Data().begin(), w.Data().end());
  };
  platform::logging::ScopedCapture capture;
  Send(1, mark(10));  // ";10": 65,534 bytes, the limit
  EXPECT_EQ(Movie(3).startedSequencesEncoded->size(), 65534u);
  const std::string atLimit = *Movie(3).startedSequencesEncoded;
  Send(1, mark(11));  // would be 65,537 bytes
  EXPECT_EQ(*Movie(3).startedSequencesEncoded, atLimit);
  Send(1, mark(10));  // already there: nothing to add, nothing refused
  EXPECT_EQ(*Movie(3).startedSequencesEncoded, atLimit);
  EXPECT_EQ(capture->WithTemplate(relay::BadInputLog::kTemplateWithoutPeer).size(), 1u);

  ByteWriter delta;
  EXPECT_NO_THROW(Movie(3).WriteDelta(delta));
  ByteWriter snapshot;
  EXPECT_NO_THROW(Movie(3).Serialize(snapshot));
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
