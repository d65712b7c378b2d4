// Many players connecting at once. Each connect queues a 252 notice to every player listed
// before it, so a burst of N players queues N²/2 small reliable messages within moments.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/wire/Endpoint.h"
#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using multiplayer::PlayerId;
using multiplayer::RelayMessageCode;
using platform::transport::DeliveryMethod;
using platform::transport::DisconnectReason;
using platform::transport::NetClient;

// One player of the burst: a transport client served by the test's thread, and the players
// it knows of, from its handshake and the notices that followed.
struct BurstPlayer {
  std::unique_ptr<NetClient> client;
  std::optional<PlayerId> id;
  std::set<std::uint16_t> known;
  // Connect notices of a player it already knew (from its handshake or an earlier notice) or
  // of itself, and messages before its handshake.
  int misheard = 0;
  std::optional<DisconnectReason> ended;
  std::vector<std::uint8_t> endData;
};

#if defined(__SANITIZE_THREAD__)
#define RELAY_BURST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAY_BURST_UNDER_TSAN 1
#endif
#endif
#ifdef RELAY_BURST_UNDER_TSAN
// The thread sanitizer build looks for races, which a smaller burst meets as well; the full
// one would take minutes there.
constexpr std::size_t kBurstPlayers = 200;
#else
constexpr std::size_t kBurstPlayers = 1000;
#endif

void Record(BurstPlayer& player, std::span<const std::uint8_t> message) {
  platform::io::ByteReader reader(message);
  const auto code = static_cast<RelayMessageCode>(reader.ReadU8());
  if (code == RelayMessageCode::HandshakeConnected) {
    const auto handshake = multiplayer::HandshakeMessage::Read(reader);
    player.id = handshake.playerId;
    for (const PlayerId other : handshake.otherPlayers) player.known.insert(other.Value());
  } else if (code == RelayMessageCode::OtherPlayerConnectionEvent) {
    const auto notice = multiplayer::OtherPlayerConnectionMessage::Read(reader);
    if (!player.id) player.misheard++;
    if (notice.connected) {
      if (player.id == notice.playerId) player.misheard++;
      if (!player.known.insert(notice.playerId.Value()).second) player.misheard++;
    } else {
      player.known.erase(notice.playerId.Value());
    }
  }
}

class RelayConnectBurstTest : public RelayServerTest {
 protected:
  // `count` players connect at once; each must hear of every other, and none may end.
  void ConnectAtOnce(std::size_t count, RelayServerSettings settings);
};

// 1,000 at once queue about half a million notices. When every queued packet was counted as
// a whole buffer against the endpoint's total, 44 % of them were refused in silence and the
// players never heard of each other; now every player hears of every other.
TEST_F(RelayConnectBurstTest, AThousandPlayersConnectingAtOnceEachHearOfEveryOther) {
  // A sanitizer build takes seconds of relay-thread time for the burst, during which neither
  // side may give the other up; what is tested is the delivery, not the speed.
  RelayServerSettings settings;
  settings.DebugLongTimeout = true;
  ConnectAtOnce(kBurstPlayers, settings);
}

// With the relay's own timeouts: while the relay works through the burst, the datagrams of the
// players already admitted wait in its socket. They used to be timed out by the thousands once
// the burst kept the relay busy past the timeout; a peer is now timed out only for a silence the
// relay has read through, and admission leaves the rest of the burst waiting between slices.
TEST_F(RelayConnectBurstTest, ABurstUnderTheRelaysOwnTimeoutsEndsNoPeer) {
  ConnectAtOnce(kBurstPlayers / 3, RelayServerSettings{});
  EXPECT_FALSE(capture_->Contains("Peer {Id} disconnected: {Reason}"));
}

void RelayConnectBurstTest::ConnectAtOnce(std::size_t count, RelayServerSettings settings) {
  MakeServer(settings);
  StartServer();
  std::vector<BurstPlayer> players(count);
  platform::transport::TransportOptions options;
  options.disconnectTimeoutMs = 120'000;
  // The burst may outrun the server's pending-request budget; a retry then gets in.
  options.maxConnectAttempts = 240;
  std::vector<pollfd> fds;
  for (BurstPlayer& player : players) {
    player.client = std::make_unique<NetClient>(options);
    platform::transport::ClientEvents events;
    events.onMessageReceived = [&player](std::span<const std::uint8_t> m, std::uint8_t,
                                         DeliveryMethod) { Record(player, m); };
    events.onDisconnected = [&player](DisconnectReason reason, std::span<const std::uint8_t> data) {
      player.ended = reason;
      player.endData.assign(data.begin(), data.end());
    };
    player.client->SetEvents(events);
    platform::io::ByteWriter data;
    OptionsFor(tickets_.Issue(platform::io::Guid::NewGuid())).Write(data);
    ASSERT_TRUE(
        player.client->Connect(platform::transport::Endpoint::Loopback4(Port()), data.Data()));
    fds.push_back(pollfd{player.client->SocketFds()[0], POLLIN, 0});
  }

  auto everyoneKnowsEveryone = [&] {
    for (const BurstPlayer& player : players) {
      if (!player.id || player.known.size() != count - 1) return false;
    }
    return true;
  };
  auto anyEnded = [&] {
    for (const BurstPlayer& player : players) {
      if (player.ended) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!everyoneKnowsEveryone() && !anyEnded() && std::chrono::steady_clock::now() < deadline) {
    ::poll(fds.data(), fds.size(), 5);
    for (BurstPlayer& player : players) player.client->Service();
  }

  std::size_t heard = 0;
  std::size_t connected = 0;
  for (const BurstPlayer& player : players) {
    EXPECT_FALSE(player.ended.has_value())
        << "a player's connection ended: "
        << platform::transport::DisconnectReasonName(*player.ended) << ", with "
        << player.known.size() << " players known";
    heard += player.known.size();
    if (player.id) connected++;
  }
  EXPECT_EQ(connected, count);
  EXPECT_EQ(heard, count * (count - 1)) << "players heard of " << heard;
  // Every notice names another player, and each player's own id is not among them; each
  // player hears of each other once, after its handshake, and never of one its handshake
  // already listed.
  for (const BurstPlayer& player : players) {
    if (player.id) {
      EXPECT_EQ(player.known.count(player.id->Value()), 0u);
    }
    EXPECT_EQ(player.misheard, 0);
  }
  if (HasFailure()) {
    std::size_t shown = 0;
    for (const std::string& line : capture_->Messages()) {
      if (line.find("isconnect") != std::string::npos && shown++ < 20) ADD_FAILURE() << line;
    }
  }
}

}  // namespace
}  // namespace relay::testing
