// The relay with its transport's send calls on a thread of their own (the default) and on the
// relay thread: area events reach every member whole and in order, and a stop tells every
// client before the sockets close.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using multiplayer::AreaId;
using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;

constexpr std::uint8_t kNumberedCode = 40;
constexpr std::uint32_t kEventsPerSender = 150;

class RelaySendThreadTest
    : public RelayServerTest,
      public ::testing::WithParamInterface<platform::transport::SendThreadUse> {
 protected:
  void SetUp() override {
    RelayServerSettings settings;
    settings.SendThread = GetParam();
    MakeServer(settings);
    StartServer();
    for (auto& c : clients_) c = ConnectPlayer();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      ASSERT_TRUE(clients_[i]->SendJoinArea(AreaId(5)));
      ASSERT_TRUE(clients_[i]->WaitForMessage(RelayMessageCode::AreaEvent).has_value());
    }
  }

  std::array<std::unique_ptr<RelayTestClient>, 3> clients_;
};

// Two members each send a run of numbered ReliableOrdered events to the others at once: each
// receiver gets both runs complete, each in its sender's order.
TEST_P(RelaySendThreadTest, AreaEventsReachEveryMemberInEachSendersOrder) {
  for (std::uint32_t n = 0; n < kEventsPerSender; ++n) {
    for (std::size_t s = 0; s < 2; ++s) {
      const std::uint8_t payload[] = {static_cast<std::uint8_t>(s),
                                      static_cast<std::uint8_t>(n & 0xFF),
                                      static_cast<std::uint8_t>(n >> 8)};
      ASSERT_TRUE(clients_[s]->SendCustomEvent(kNumberedCode,
                                               RelayEventTarget::AreaOfInterestOthers, payload));
    }
  }
  for (std::size_t r = 0; r < clients_.size(); ++r) {
    std::vector<std::uint32_t> next(2, 0);
    const std::uint32_t expected = r < 2 ? kEventsPerSender : 2 * kEventsPerSender;
    std::uint32_t got = 0;
    while (got < expected) {
      const auto m = clients_[r]->WaitForMessage([](const ReceivedMessage& message) {
        return !message.bytes.empty() && message.bytes[0] == kNumberedCode;
      });
      ASSERT_TRUE(m.has_value()) << "receiver " << r << " after " << got;
      // Code, then the header (sender and target), then the payload's last three bytes.
      const auto& bytes = m->bytes;
      ASSERT_GE(bytes.size(), 3u);
      const std::size_t from = bytes[bytes.size() - 3];
      const std::uint32_t number = bytes[bytes.size() - 2] | bytes[bytes.size() - 1] << 8;
      ASSERT_LT(from, 2u);
      ASSERT_NE(from, r) << "the sender gets no copy of its own";
      EXPECT_EQ(number, next[from]++) << "receiver " << r << ", sender " << from;
      ++got;
    }
  }
}

// Stopping the relay sends every client its Disconnect before the sockets close.
TEST_P(RelaySendThreadTest, StopTellsEveryClient) {
  server_->Stop();
  for (auto& c : clients_) {
    const auto end = c->WaitForDisconnect();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, platform::transport::DisconnectReason::RemoteConnectionClose);
  }
}

using platform::transport::SendThreadUse;
INSTANTIATE_TEST_SUITE_P(SendThread, RelaySendThreadTest,
                         ::testing::Values(SendThreadUse::Off, SendThreadUse::WhileBehind,
                                           SendThreadUse::Always),
                         [](const ::testing::TestParamInfo<SendThreadUse>& info) {
                           switch (info.param) {
                             case SendThreadUse::Off:
                               return "OnTheRelayThread";
                             case SendThreadUse::WhileBehind:
                               return "WhileTheRelayThreadIsBehind";
                             case SendThreadUse::Always:
                               return "OnTheTransportsThread";
                           }
                           return "";
                         });

}  // namespace
}  // namespace relay::testing
