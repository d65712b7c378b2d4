#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/config/Configuration.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/io/Guid.h"
#include "platform/logging/CaptureSink.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/ITelemetryReporter.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"
#include "relay/server/SelfHostedConnectionValidator.h"
#include "support/RelayTestClient.h"

namespace relay::testing {

// Entities the tests pretend exist: owner by NetworkId.
class FakeWorldView final : public IRelayWorldView {
 public:
  std::int32_t NextEntitySequence(multiplayer::PlayerId creator) const override {
    std::lock_guard lock(mutex_);
    std::uint32_t largest = 0;
    for (const auto& [id, owner] : owners_) {
      if (id.Creator() == creator)
        largest = std::max(largest, static_cast<std::uint32_t>(id.Sequence()));
    }
    return static_cast<std::int32_t>(largest + 1);
  }
  bool TryGetOwner(multiplayer::NetworkId id, multiplayer::PlayerId& owner) const override {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(id);
    if (it == owners_.end()) return false;
    owner = it->second;
    return true;
  }
  void Add(multiplayer::NetworkId id, multiplayer::PlayerId owner) {
    std::lock_guard lock(mutex_);
    owners_[id] = owner;
  }

 private:
  mutable std::mutex mutex_;
  std::map<multiplayer::NetworkId, multiplayer::PlayerId> owners_;
};

// Records the counts it is told, and on which thread.
class RecordingTelemetry final : public ITelemetryReporter {
 public:
  void SendPlayerCountAsync(std::int32_t playerCount, std::stop_token) override {
    std::lock_guard lock(mutex_);
    counts_.push_back(playerCount);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Waits until `n` counts arrived; the counts so far.
  std::vector<std::int32_t> WaitForCounts(std::size_t n,
                                          std::chrono::milliseconds wait = kDefaultWait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return counts_.size() >= n; });
    return counts_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int32_t> counts_;
  std::vector<std::thread::id> threads_;
};

// Polls `condition` until it holds or the deadline passes.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds wait = kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A relay on a free loopback port, run on its own relay thread, and helpers to connect
// real clients to it. Admission runs as the executable composes it: the relay's options bound
// from `settings_` (a test changes them before MakeServer) and the system's own connection
// validator, registered before the relay starts, as the host starts its hosted services, and
// ahead of any validator a test adds.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest()
      : peers_(platform::logging::Logger("RelayServer")),
        workers_(1, 64, "telemetry"),
        relayThread_("relay") {}

  ~RelayServerTest() override { StopServer(); }
  // Before a derived fixture's members go: the relay thread's handlers may write to them.
  void TearDown() override { StopServer(); }

  // Stops the relay when it leaves scope. Declared after the locals that a test's handlers
  // capture, it ends the relay thread before they are gone, however the test body ends.
  class StopsServerOnExit {
   public:
    explicit StopsServerOnExit(RelayServerTest& test) : test_(test) {}
    ~StopsServerOnExit() { test_.StopServer(); }
    StopsServerOnExit(const StopsServerOnExit&) = delete;
    StopsServerOnExit& operator=(const StopsServerOnExit&) = delete;

   private:
    RelayServerTest& test_;
  };

  void MakeServer(RelayServerSettings settings = {}) {
    server_ = std::make_unique<RelayServer>(settings, world_, peers_, tickets_, telemetry_,
                                            workers_, platform::logging::Logger("RelayServer"));
    options_ = std::make_unique<RelayOptions>(platform::config::Configuration(settings_));
    validator_ = std::make_unique<SelfHostedConnectionValidator>(
        *server_, tickets_, peers_, options_->ServerList(),
        platform::logging::Logger("Quorvin.Relay.Server.SelfHostedConnectionValidator"));
    // First, as in the executable; validators a test adds come after it.
    validator_->StartAsync({});
  }

  void StartServer() {
    if (!server_) MakeServer();
    relayThread_.Start();
    server_->StartAsync(relayThread_).get();
    loop_ = server_->RunAsync(relayThread_, loopStop_.get_token());
    ASSERT_TRUE(WaitUntil([&] { return capture_->Contains("Running server on port {Port}"); }));
  }

  void StopServer() {
    if (!server_) return;
    if (loop_.valid()) {
      loopStop_.request_stop();
      loop_.wait_for(kDefaultWait);
    }
    if (server_->IsRunning()) server_->Stop();
    relayThread_.Stop();
    if (validator_) validator_->StopAsync({});
    validator_.reset();
    server_.reset();
    workers_.Stop();
  }

  std::uint16_t Port() const { return server_->LocalPort(); }

  // A connected client whose handshake arrived.
  std::unique_ptr<RelayTestClient> ConnectPlayer(
      const platform::io::Guid& user, multiplayer::HandshakeMessage* handshake = nullptr) {
    auto client = std::make_unique<RelayTestClient>();
    EXPECT_TRUE(client->Connect(Port(), OptionsFor(tickets_.Issue(user))));
    const auto received = client->WaitForHandshake();
    EXPECT_TRUE(received.has_value());
    if (received && handshake != nullptr) *handshake = *received;
    return client;
  }

  std::unique_ptr<RelayTestClient> ConnectPlayer() {
    return ConnectPlayer(platform::io::Guid::NewGuid());
  }

  // Runs `f` on the relay thread and waits for it (tables are the relay thread's).
  template <class F>
  auto OnRelayThread(F f) {
    return server_->GetNetworkScheduler().RunSynchronously(
        [&f](IRelayServerNetworkThreadContext&) { return f(); });
  }

  // The configuration the relay's options are bound from: what the executable reads when
  // its config.json sets only the port.
  platform::config::Settings settings_{{"Server:Port", "5511"}};
  platform::logging::ScopedCapture capture_;
  FakeWorldView world_;
  PeerManager peers_;
  ConnectionTicketStore tickets_;
  RecordingTelemetry telemetry_;
  platform::host::WorkerPool workers_;
  platform::host::SingleThreadContext relayThread_;
  std::unique_ptr<RelayServer> server_;
  std::unique_ptr<RelayOptions> options_;
  std::unique_ptr<SelfHostedConnectionValidator> validator_;
  std::stop_source loopStop_;
  std::future<void> loop_;
};

}  // namespace relay::testing
