// The relay's players view: what other threads read of the connected players, published by the
// relay thread with each add to and removal from its table.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "RelayServerFixture.h"
#include "multiplayer/RelayMessageCode.h"
#include "relay/server/ConnectedPlayersView.h"

namespace relay::testing {
namespace {

using multiplayer::PlayerId;
using multiplayer::RelayMessageCode;
using platform::io::Guid;

constexpr std::uint8_t kKicked = 7;

// Holds the relay thread in an action of its own scheduler until it goes.
class RelayThreadHold {
 public:
  explicit RelayThreadHold(RelayServer& server) {
    std::promise<void> held;
    server.GetNetworkScheduler().Schedule(
        [&held, released = release_.get_future().share()](IRelayServerNetworkThreadContext&) {
          held.set_value();
          released.wait();
        });
    held.get_future().wait();
  }
  ~RelayThreadHold() { release_.set_value(); }
  RelayThreadHold(const RelayThreadHold&) = delete;
  RelayThreadHold& operator=(const RelayThreadHold&) = delete;

 private:
  std::promise<void> release_;
};

// The notice that `player` left, as the others receive it.
bool IsLeaveOf(const ReceivedMessage& message, PlayerId player) {
  return message.bytes ==
         std::vector<std::uint8_t>{
             static_cast<std::uint8_t>(RelayMessageCode::OtherPlayerConnectionEvent),
             static_cast<std::uint8_t>(player.Value() & 0xFF),
             static_cast<std::uint8_t>(player.Value() >> 8), 0};
}

class ConnectedPlayersViewTest : public RelayServerTest {
 protected:
  std::shared_ptr<const ConnectedPlayersSnapshot> Latest() const {
    return server_->PlayersView().Latest();
  }
};

// Each step ends with something the relay sent once its table changed (a handshake, a notice of
// a leave); the view is then read with the relay thread held. Used to be: no view, every read of
// who is connected waited on the relay thread. Must be: the read answers with the relay thread
// held, and already shows every player whose handshake left, none whose leave was told.
TEST_F(ConnectedPlayersViewTest, ShowsWhoIsConnectedWhileTheRelayThreadIsHeld) {
  MakeServer();
  const auto before = server_->PlayersView().Latest();
  EXPECT_TRUE(before->Users.empty());
  EXPECT_EQ(before->Count, 0);
  StartServer();

  const Guid first = Guid::NewGuid();
  const Guid second = Guid::NewGuid();
  const Guid third = Guid::NewGuid();
  auto firstClient = ConnectPlayer(first);
  auto secondClient = ConnectPlayer(second);
  auto thirdClient = ConnectPlayer(third);
  {
    const RelayThreadHold hold(*server_);
    const auto seen = Latest();
    EXPECT_EQ(seen->Users, (std::vector<Guid>{first, second, third}));
    EXPECT_EQ(seen->Count, 3);
  }

  const PlayerId leaving = secondClient->Id();
  secondClient->Disconnect();
  ASSERT_TRUE(
      firstClient->WaitForMessage([&](const ReceivedMessage& m) { return IsLeaveOf(m, leaving); }));
  {
    const RelayThreadHold hold(*server_);
    const auto seen = Latest();
    EXPECT_EQ(seen->Users, (std::vector<Guid>{first, third}));
    EXPECT_EQ(seen->Count, 2);
  }

  // A kick: queued work of the relay thread.
  server_->KickPlayer(first, kKicked);
  const auto kicked = firstClient->WaitForDisconnect();
  ASSERT_TRUE(kicked.has_value());
  ASSERT_TRUE(thirdClient->WaitForMessage(
      [&](const ReceivedMessage& m) { return IsLeaveOf(m, firstClient->Id()); }));
  {
    const RelayThreadHold hold(*server_);
    const auto seen = Latest();
    EXPECT_EQ(seen->Users, (std::vector<Guid>{third}));
    EXPECT_EQ(seen->Count, 1);
  }
  // A snapshot a reader kept is never changed under it.
  EXPECT_TRUE(before->Users.empty());
  EXPECT_EQ(before->Count, 0);
}

// Readers on other threads while players come and go (ThreadSanitizer checks the hand-over):
// every snapshot is whole, its count matching its users.
TEST_F(ConnectedPlayersViewTest, ReadersOnOtherThreadsSeeWholeSnapshots) {
  StartServer();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto seen = Latest();
        if (static_cast<std::size_t>(seen->Count) != seen->Users.size()) ++torn;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    auto client = ConnectPlayer(Guid::NewGuid());
    client->Disconnect();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace relay::testing
