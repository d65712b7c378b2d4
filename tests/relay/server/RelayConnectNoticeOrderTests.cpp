// What each player hears of the others' connects, and in what order, when several players are
// admitted in one service pass: the relay thread is held while their connect requests reach its
// socket, so that one pass reads and admits them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "multiplayer/DisconnectedReason.h"
#include "platform/io/ByteReader.h"
#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;

constexpr std::uint8_t kNoticeEventCode = 149;
constexpr AreaId kNoticeArea(7);

// What one client has received, in order, read from the messages that concern other players.
struct NoticeHeard {
  std::optional<PlayerId> self;
  std::vector<PlayerId> listed;  // by the handshake
  // "+N" and "-N" for connect notices, "a+N"/"a-N" for area notices, "e N" for an event of N.
  std::vector<std::string> lines;
  // Lines about a player it did not know of then (neither listed nor announced), or messages
  // before its handshake.
  std::vector<std::string> unknown;
  std::set<std::uint16_t> known;

  void Read(const ReceivedMessage& m) {
    platform::io::ByteReader reader(m.bytes);
    reader.ReadU8();
    const auto about = [&](const std::string& line, PlayerId player) {
      lines.push_back(line);
      if (!self || !known.contains(player.Value())) unknown.push_back(line);
    };
    switch (m.Code()) {
      case RelayMessageCode::HandshakeConnected: {
        const auto handshake = multiplayer::HandshakeMessage::Read(reader);
        if (self) unknown.push_back("second handshake");
        self = handshake.playerId;
        listed = handshake.otherPlayers;
        for (const PlayerId p : listed) known.insert(p.Value());
        return;
      }
      case RelayMessageCode::OtherPlayerConnectionEvent: {
        const auto notice = multiplayer::OtherPlayerConnectionMessage::Read(reader);
        const std::string id = std::to_string(notice.playerId.Value());
        if (notice.connected) {
          lines.push_back("+" + id);
          if (!self || notice.playerId == *self || !known.insert(notice.playerId.Value()).second)
            unknown.push_back("+" + id + " (itself, before its handshake or twice)");
        } else {
          about("-" + id, notice.playerId);
          known.erase(notice.playerId.Value());
        }
        return;
      }
      case RelayMessageCode::OtherPlayerAreaEvent: {
        const auto notice = multiplayer::OtherPlayerAreaMessage::Read(reader);
        about((notice.joined ? "a+" : "a-") + std::to_string(notice.playerId.Value()),
              notice.playerId);
        return;
      }
      default:
        if (m.bytes.size() >= 3 && m.bytes[0] == kNoticeEventCode) {
          const PlayerId sender(static_cast<std::uint16_t>(m.bytes[1] | m.bytes[2] << 8));
          about("e " + std::to_string(sender.Value()), sender);
        }
        return;
    }
  }

  std::vector<std::string> Connects() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line[0] == '+' || line[0] == '-') out.push_back(line);
    }
    return out;
  }
};

struct NoticePlayer {
  std::unique_ptr<RelayTestClient> client;
  platform::io::Guid user = platform::io::Guid::NewGuid();
  NoticeHeard heard;

  void Take() {
    for (const ReceivedMessage& m : client->TakeAll()) heard.Read(m);
  }
  // Reads what arrives until `done` holds.
  template <class F>
  bool TakeUntil(F done) {
    return WaitUntil([&] {
      Take();
      return done(heard);
    });
  }
};

struct NoticeCase {
  const char* name;
  // Connected one by one before the pass.
  std::size_t earlier;
  // Admitted together in one pass.
  std::size_t together;
  // The newcomer (index among the together) that a connect handler kicks at once, so that it
  // connects and disconnects within the pass.
  std::optional<std::size_t> kicked;
  // Every player joins one area; each newcomer joins it and sends an area event as soon as its
  // handshake arrives.
  bool area = false;
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class RelayConnectNoticeOrderTest : public RelayServerTest,
                                    public ::testing::WithParamInterface<NoticeCase> {
 protected:
  // Holds the relay thread until the returned promise is set.
  std::future<int> Hold(std::shared_future<void> release) {
    std::promise<void> held;
    std::future<void> isHeld = held.get_future();
    auto holding = std::async(std::launch::async, [this, release, &held] {
      return OnRelayThread([&] {
        held.set_value();
        release.wait();
        return 0;
      });
    });
    isHeld.wait();
    return holding;
  }

  void Connect(NoticePlayer& player) {
    player.client = std::make_unique<RelayTestClient>();
    ASSERT_TRUE(player.client->Connect(Port(), OptionsFor(tickets_.Issue(player.user))));
  }

  void JoinAndSpeak(NoticePlayer& player) {
    ASSERT_TRUE(player.client->SendJoinArea(kNoticeArea, *player.heard.self));
    const std::array<std::uint8_t, 1> payload{1};
    ASSERT_TRUE(player.client->SendCustomEvent(
        kNoticeEventCode, RelayEventTarget::AreaOfInterestOthers, payload, {}, *player.heard.self));
  }

  std::mutex orderMutex_;
  // The players in the order the relay admitted them, and the one kicked.
  std::vector<PlayerId> order_;
  std::optional<platform::io::Guid> kickUser_;
  std::optional<PlayerId> kickedPlayer_;
};

// For each player: its handshake lists exactly those admitted before it and still connected;
// then it hears, in the order of admission, of each player admitted after it (of a kicked one
// its connect, then its disconnect), never of itself, never twice; and whatever concerns another
// player (its area join, its events) comes after it heard of that player.
TEST_P(RelayConnectNoticeOrderTest,
       EachPlayerHearsOfThoseAfterItOnceInOrderBeforeAnythingOfTheirs) {
  const NoticeCase& c = GetParam();
  MakeServer();
  server_->OnPlayerConnected.Add([this](auto&, PlayerId player, const platform::io::Guid& user) {
    {
      std::lock_guard lock(orderMutex_);
      order_.push_back(player);
      if (kickUser_ != user) return;
      kickedPlayer_ = player;
    }
    // Kicked from inside its connect handling: within the pass that admitted it.
    const ConnectedPlayer* record = server_->ConnectedPlayers().FindByPlayer(player);
    ASSERT_NE(record, nullptr);
    const std::array<std::uint8_t, 1> reason{
        static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked)};
    record->Peer->Disconnect(reason);
  });
  StartServer();
  const StopsServerOnExit stops(*this);

  std::vector<NoticePlayer> players(c.earlier + c.together);
  for (std::size_t i = 0; i < c.earlier; ++i) {
    Connect(players[i]);
    ASSERT_TRUE(players[i].TakeUntil([](const NoticeHeard& h) { return h.self.has_value(); }));
    if (c.area) {
      ASSERT_TRUE(players[i].client->SendJoinArea(kNoticeArea, *players[i].heard.self));
      ASSERT_TRUE(players[i].client->WaitForMessage(RelayMessageCode::AreaEvent));
    }
  }
  if (c.kicked) {
    std::lock_guard lock(orderMutex_);
    kickUser_ = players[c.earlier + *c.kicked].user;
  }

  std::promise<void> release;
  std::future<int> holding = Hold(release.get_future().share());
  // Each request is in the relay's socket when its send returns (loopback).
  for (std::size_t i = c.earlier; i < players.size(); ++i) Connect(players[i]);
  release.set_value();
  holding.get();

  const std::size_t kickedIndex = c.kicked ? c.earlier + *c.kicked : players.size();
  for (std::size_t i = c.earlier; i < players.size(); ++i) {
    if (i == kickedIndex) continue;
    ASSERT_TRUE(players[i].TakeUntil([](const NoticeHeard& h) { return h.self.has_value(); }))
        << "no handshake for newcomer " << i - c.earlier;
    if (c.area) JoinAndSpeak(players[i]);
  }
  if (c.kicked) {
    const auto ended = players[kickedIndex].client->WaitForDisconnect();
    ASSERT_TRUE(ended.has_value());
  }

  std::vector<PlayerId> order;
  {
    std::lock_guard lock(orderMutex_);
    order = order_;
    ASSERT_EQ(order.size(), players.size());
    ASSERT_EQ(kickedPlayer_.has_value(), c.kicked.has_value());
  }
  const auto position = [&](PlayerId p) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), p) - order.begin());
  };

  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i == kickedIndex) continue;
    NoticePlayer& player = players[i];
    const std::size_t at = position(*player.heard.self);
    ASSERT_LT(at, order.size());
    std::vector<std::string> expected;
    std::set<std::uint16_t> before;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const bool kicked = order[k] == kickedPlayer_;
      if (k < at) {
        if (!kicked) before.insert(order[k].Value());
        continue;
      }
      if (k == at) continue;
      expected.push_back("+" + std::to_string(order[k].Value()));
      if (kicked) expected.push_back("-" + std::to_string(order[k].Value()));
    }
    // Every event of a newcomer reaches the players that were in the area before the pass.
    const std::size_t events = c.area && i < c.earlier ? c.together - (c.kicked ? 1 : 0) : 0;
    const bool complete = player.TakeUntil([&](const NoticeHeard& h) {
      std::size_t got = 0;
      for (const std::string& line : h.lines) got += line.starts_with("e ") ? 1 : 0;
      return h.Connects().size() >= expected.size() && got >= events;
    });
    const std::string who = "player " + std::to_string(i) + " (admitted " + std::to_string(at) +
                            (i < c.earlier ? ", before the pass)" : ", in the pass)");
    EXPECT_TRUE(complete) << who;
    const std::set<std::uint16_t> listed = [&] {
      std::set<std::uint16_t> ids;
      for (const PlayerId p : player.heard.listed) ids.insert(p.Value());
      return ids;
    }();
    EXPECT_EQ(listed, before) << who << ": its handshake";
    EXPECT_EQ(player.heard.listed.size(), before.size()) << who << ": its handshake";
    EXPECT_EQ(player.heard.Connects(), expected) << who;
    EXPECT_TRUE(player.heard.unknown.empty())
        << who
        << " heard of a player it did not know: " << ::testing::PrintToString(player.heard.unknown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, RelayConnectNoticeOrderTest,
    ::testing::Values(NoticeCase{"SeveralNewcomers", 2, 5, std::nullopt, false},
                      // More than the relay holds pending at once: written in batches.
                      NoticeCase{"MoreNewcomersThanOneBatch", 2, 40, std::nullopt, false},
                      NoticeCase{"NewcomerKickedInItsPass", 2, 5, 2, false},
                      NoticeCase{"FirstNewcomerKickedInItsPass", 1, 4, 0, false},
                      NoticeCase{"NewcomersJoinAnAreaAndSpeakAtOnce", 3, 6, std::nullopt, true},
                      NoticeCase{"KickedBesideNewcomersInAnArea", 3, 36, 34, true}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay::testing
