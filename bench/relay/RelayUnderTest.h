#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <stop_token>

#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/IRelayWorldView.h"
#include "relay/server/ITelemetryReporter.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"

namespace bench {

// The relay on a free loopback port, its loop on its own relay thread, with no world and no
// telemetry; it answers the game's echo RPC (kPingEchoCode) as the game does.
class RelayUnderTest {
 public:
  explicit RelayUnderTest(relay::ConnectionTicketStore& tickets,
                          platform::transport::SendThreadUse sendThread =
                              platform::transport::SendThreadUse::WhileBehind);
  ~RelayUnderTest();
  RelayUnderTest(const RelayUnderTest&) = delete;
  RelayUnderTest& operator=(const RelayUnderTest&) = delete;

  std::uint16_t Port() const { return server_.LocalPort(); }
  pid_t RelayThreadId() const { return relayThreadId_; }
  // 0 when the transport runs no sender thread.
  pid_t SenderThreadId() const { return senderThreadId_; }
  // The transport's counters, read on the relay thread.
  platform::transport::TransportStatistics Counters();
  // Players whose connection the relay saw end (timed out, refused later, cut off).
  int Disconnected() const { return disconnected_.load(std::memory_order_relaxed); }
  void Stop();

 private:
  class NoWorld final : public relay::IRelayWorldView {
   public:
    std::int32_t NextEntitySequence(multiplayer::PlayerId) const override { return 1; }
    bool TryGetOwner(multiplayer::NetworkId, multiplayer::PlayerId&) const override {
      return false;
    }
  };
  class NoTelemetry final : public relay::ITelemetryReporter {
   public:
    void SendPlayerCountAsync(std::int32_t, std::stop_token) override {}
  };

  NoWorld world_;
  NoTelemetry telemetry_;
  relay::PeerManager peers_;
  platform::host::WorkerPool workers_;
  platform::host::SingleThreadContext relayThread_;
  relay::RelayServer server_;
  std::stop_source stop_;
  std::future<void> loop_;
  pid_t relayThreadId_ = 0;
  pid_t senderThreadId_ = 0;
  bool stopped_ = false;
  std::atomic<int> disconnected_{0};
};

}  // namespace bench
