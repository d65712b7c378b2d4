#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PingPong.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"

namespace bench {

using namespace platform::transport;

namespace {

DeliveryMethod MethodOf(Mode mode) {
  return mode == Mode::Unreliable ? DeliveryMethod::Unreliable : DeliveryMethod::ReliableOrdered;
}

// One client's in-flight message and its samples; touched by that client's threads and, for
// the unreliable retry, by the main thread.
struct ClientState {
  std::unique_ptr<NetClient> client;
  std::atomic<bool> connected{false};
  std::atomic<std::int64_t> sentNs{0};
  std::atomic<std::uint64_t> trips{0};
  std::mutex samplesMutex;
  std::vector<double> samples;
};

void SendOne(ClientState& c, DeliveryMethod method) {
  std::uint8_t message[kMessageSize] = {};
  const auto now = NowNs();
  std::memcpy(message, &now, sizeof(now));
  c.sentNs = now;
  c.client->Send({message, sizeof(message)}, method);
  c.client->Wake();
}

}  // namespace

void RunOursServer(std::uint16_t port, int controlFd, int reportFd) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  TransportOptions options;
  options.reuseAddress = true;
  NetServer server(options);
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onMessageReceived = [&server](const std::shared_ptr<NetPeer>& peer,
                                       std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod method) {
    peer->Send(m, method);
    server.Wake();
  };
  server.SetEvents(events);
  if (!server.Start(port)) _exit(4);
  char command = 0;
  while (read(controlFd, &command, 1) == 1 && command != 'q') {
    const long kb = ResidentKb();
    if (write(reportFd, &kb, sizeof(kb)) != sizeof(kb)) break;
  }
  server.Stop();
}

LoadResult RunOursLoad(const Settings& s, Mode mode, const std::function<void()>& connected) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto method = MethodOf(mode);
  std::atomic<bool> running{true};
  std::vector<std::unique_ptr<ClientState>> clients;
  for (int i = 0; i < s.clients; ++i) {
    auto c = std::make_unique<ClientState>();
    c->samples.reserve(200'000);
    c->client = std::make_unique<NetClient>();
    ClientState* state = c.get();
    ClientEvents events;
    events.onConnected = [state](const std::shared_ptr<NetPeer>&) { state->connected = true; };
    events.onMessageReceived = [state, method, &running](std::span<const std::uint8_t> m,
                                                         std::uint8_t, DeliveryMethod) {
      if (m.size() != kMessageSize) return;
      std::int64_t sent = 0;
      std::memcpy(&sent, m.data(), sizeof(sent));
      if (sent != state->sentNs.load()) return;  // a late echo of a message given up on
      {
        std::lock_guard lock(state->samplesMutex);
        state->samples.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
      }
      state->trips++;
      if (running) SendOne(*state, method);
    };
    c->client->SetEvents(events);
    c->client->Connect(Endpoint::Loopback4(s.port), std::span<const std::uint8_t>{});
    clients.push_back(std::move(c));
  }
  LoadResult result;
  const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    result.connected = 0;
    for (auto& c : clients) result.connected += c->connected ? 1 : 0;
    if (result.connected == s.clients || std::chrono::steady_clock::now() > connectDeadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  connected();
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : clients) {
    if (c->connected) SendOne(*c, method);
  }
  const auto end = start + std::chrono::duration<double>(s.seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (mode != Mode::Unreliable) continue;
    const auto now = NowNs();
    for (auto& c : clients) {
      if (c->connected && now - c->sentNs.load() > 1'000'000'000) {
        result.resent++;
        SendOne(*c, method);
      }
    }
  }
  running = false;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& c : clients) c->client->Stop();
  for (auto& c : clients) {
    result.roundTrips += c->trips;
    result.rttMicros.insert(result.rttMicros.end(), c->samples.begin(), c->samples.end());
  }
  return result;
}

}  // namespace bench
