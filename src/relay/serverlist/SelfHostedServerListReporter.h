#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/host/Clock.h"
#include "platform/host/HostedService.h"
#include "platform/http/HttpPoster.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/masterserver/SelfHostedServerIdentity.h"
#include "relay/masterserver/ServerGameIdentity.h"
#include "relay/server/IRelayServer.h"
#include "relay/serverlist/BuildVersion.h"
#include "relay/serverlist/IConnectedPlayerCount.h"

namespace relay::serverlist {

// Announces a self-hosted server to the master server list: a heartbeat at start, 2 s after
// players connect or disconnect, after 15 s without such changes, and a leave message at stop.
// Every problem with the master server is logged and the reporter carries on; it never fails
// the host's start or stop.
class SelfHostedServerListReporter final : public platform::host::IHostedService {
 public:
  static constexpr std::chrono::seconds kIdleInterval{15};
  static constexpr std::chrono::seconds kDebounce{2};
  static constexpr std::chrono::seconds kPostTimeout{10};
  // Longest wait for the relay thread to report the player count.
  static constexpr std::chrono::seconds kPlayerCountTimeout{5};
  // Longest refusal reason shown from a plain answer body, in characters.
  static constexpr std::size_t kMaxReasonCharacters = 500;

  struct Dependencies {
    IRelayServer& relay;
    IConnectedPlayerCount& players;
    platform::http::IHttpPoster& http;
    AppSettings app;
    ServerListOptions serverList;
    ServerOptions server;
    const masterserver::SelfHostedServerIdentity& identity;
    masterserver::ServerGameIdentity game;
    platform::logging::Logger logger;
    platform::host::IClock& clock = platform::host::SystemClock();
    std::string version{kBuildVersion};
  };

  explicit SelfHostedServerListReporter(Dependencies deps);
  // Ends the loop if it still runs; posts nothing.
  ~SelfHostedServerListReporter() override;
  SelfHostedServerListReporter(const SelfHostedServerListReporter&) = delete;
  SelfHostedServerListReporter& operator=(const SelfHostedServerListReporter&) = delete;

  void StartAsync(std::stop_token cancellation) override;
  void StopAsync(std::stop_token cancellation) override;
  std::string Name() const override { return "server-list reporter"; }

  // Wakes the loop for a heartbeat after the debounce; at most one wake-up stays pending.
  void Signal();

  static bool IsLoopbackHost(const std::optional<std::string>& host);
  static std::string ExtractProblemDetail(std::string_view body);

 private:
  void RunLoop(std::stop_token stop);
  void SendHeartbeat(std::stop_token stop);
  void SendLeave(std::stop_token stop);
  // The answer's body when accepted; none when refused or failed (already logged).
  std::optional<std::string> Post(const std::string& json, std::string_view action,
                                  std::stop_token stop);
  void EndLoop();

  Dependencies deps_;
  bool started_ = false;
  RelayEventToken connectedToken_ = 0;
  RelayEventToken disconnectedToken_ = 0;

  std::mutex mutex_;  // guards wakePending_
  std::condition_variable_any wake_;
  bool wakePending_ = false;

  std::stop_source loopStop_;
  std::thread loop_;
  std::exception_ptr loopFault_;  // written by the loop thread before it ends
};

}  // namespace relay::serverlist
