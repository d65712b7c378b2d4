// A receiver that stops reading for a while (a stalled client, a link that delivers late) and
// a burst of small reliable messages meant for it, over loopback sockets. Whatever the
// budgets, the receiver gets the messages in order with no hole: all of them, or a prefix and
// then the end of its connection with a reason.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCutOffReason = 7;

// Both ends served by the test's thread, so that the receiver can be held back by not
// serving it, and every event is seen in order.
class StalledReceiver {
 public:
  StalledReceiver(TransportOptions serverOptions, Dialect dialect)
      : server_(WithReason(serverOptions)), client_(ClientOptions(dialect)) {
    ServerEvents events;
    events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
    events.onPeerConnected = [this](const std::shared_ptr<NetPeer>& p) { peer_ = p; };
    events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                       std::span<const std::uint8_t>) { serverEnd_ = reason; };
    server_.SetEvents(events);
    ClientEvents clientEvents;
    clientEvents.onDisconnected = [this](DisconnectReason reason,
                                         std::span<const std::uint8_t> data) {
      clientEnd_ = std::vector<std::uint8_t>(data.begin(), data.end());
      clientReason_ = reason;
    };
    clientEvents.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                            DeliveryMethod) {
      received_.push_back(m.size() >= 4 ? wire::LoadU32(m.data()) : ~0u);
    };
    client_.SetEvents(clientEvents);
  }

  bool Connect() {
    if (!server_.Start(0)) return false;
    const std::vector<std::uint8_t> data{1};
    if (!client_.Connect(Endpoint::Loopback4(server_.LocalPort()), data)) return false;
    return ServeUntil([&] { return peer_ && client_.IsConnected(); }, true, Clock::now() + 5s);
  }

  // Serves the server (and the client unless `client` is false) until `done` holds or the
  // deadline passes.
  template <class F>
  bool ServeUntil(F done, bool client, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      const auto serverFds = server_.SocketFds();
      const auto clientFds = client_.SocketFds();
      pollfd fds[3];
      nfds_t count = 0;
      for (int fd : {serverFds[0], serverFds[1], client ? clientFds[0] : -1}) {
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
      }
      ::poll(fds, count, 5);
      server_.Service();
      if (client) client_.Service();
    }
    return true;
  }

  NetServer& Server() { return server_; }
  NetPeer& Peer() { return *peer_; }
  const std::vector<std::uint32_t>& Received() const { return received_; }
  const std::optional<std::vector<std::uint8_t>>& ClientEnd() const { return clientEnd_; }
  const std::optional<DisconnectReason>& ServerEnd() const { return serverEnd_; }

 private:
  static TransportOptions WithReason(TransportOptions options) {
    options.sendBudgetDisconnectData = {kCutOffReason};
    return options;
  }
  static TransportOptions ClientOptions(Dialect dialect) {
    TransportOptions options;
    options.clientDialect = dialect;
    return options;
  }

  NetServer server_;
  NetClient client_;
  std::shared_ptr<NetPeer> peer_;
  std::vector<std::uint32_t> received_;
  std::optional<std::vector<std::uint8_t>> clientEnd_;
  std::optional<DisconnectReason> clientReason_;
  std::optional<DisconnectReason> serverEnd_;
};

// 20,000 small ReliableOrdered messages to a receiver that reads nothing for 2 s. With the
// default budgets they all arrive (a peer could hold only 5,825 before, and the rest were
// refused in silence); with a budget too small for them the receiver gets a prefix, then a
// Disconnect carrying the reason. Never a hole, never a silent loss.
TEST(SlowReceiver, SmallReliableMessagesToAStalledReceiverAllArriveOrTheConnectionEndsWithAReason) {
  struct Case {
    const char* name;
    Dialect dialect;
    std::size_t perPeerBudget;
    bool allArrive;
  };
  const Case cases[] = {
      {"1.x, default budget", Dialect::V1, TransportOptions{}.maxQueuedBytesPerPeer, true},
      {"2.x, default budget", Dialect::V2, TransportOptions{}.maxQueuedBytesPerPeer, true},
      {"1.x, 64 KiB budget", Dialect::V1, 64u << 10, false},
      {"2.x, 64 KiB budget", Dialect::V2, 64u << 10, false},
  };
  constexpr std::uint32_t kMessages = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.maxQueuedBytesPerPeer = c.perPeerBudget;
    StalledReceiver link(options, c.dialect);
    ASSERT_TRUE(link.Connect());

    std::uint32_t accepted = 0;
    std::array<std::uint8_t, 12> message{};
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      wire::StoreU32(message.data(), i);
      if (!link.Peer().Send(message, DeliveryMethod::ReliableOrdered)) break;
      accepted++;
    }
    EXPECT_EQ(accepted == kMessages, c.allArrive) << accepted << " accepted";
    // The receiver reads nothing for 2 s while the sender keeps serving (and resending).
    const auto stallEnd = Clock::now() + 2s;
    link.ServeUntil([&] { return Clock::now() >= stallEnd; }, false, stallEnd + 1s);

    const auto deadline = Clock::now() + 60s;
    const bool ended = link.ServeUntil(
        [&] { return link.Received().size() == kMessages || link.ClientEnd().has_value(); }, true,
        deadline);
    ASSERT_TRUE(ended) << link.Received().size() << " received";
    const auto& received = link.Received();
    for (std::size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(received[i], i) << "a hole or a reordering at message " << i;
    }
    if (c.allArrive) {
      EXPECT_EQ(received.size(), kMessages);
      EXPECT_FALSE(link.ClientEnd().has_value());
      EXPECT_EQ(link.Server().Statistics().sendsRefused, 0u);
    } else {
      ASSERT_TRUE(link.ClientEnd().has_value());
      EXPECT_EQ(*link.ClientEnd(), std::vector<std::uint8_t>{kCutOffReason});
      EXPECT_LE(received.size(), accepted);
      EXPECT_EQ(link.ServerEnd(), DisconnectReason::DisconnectPeerCalled);
      EXPECT_EQ(link.Server().Statistics().peersCutOffOverBudget, 1u);
    }
  }
}

}  // namespace
}  // namespace platform::transport
