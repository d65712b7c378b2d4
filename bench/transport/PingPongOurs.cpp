/*
 * Plays the same ping-pong over the platform's own transport: the server half echoes through its
 * message event, and the load half times the echoes through its clients' events. Each load thread
 * multiplexes its clients over one epoll instance, calling Service on those whose socket is
 * readable or whose timer is due. An accepted echo sends the next message from within the event,
 * so after the opening round the traffic drives itself, and the outer loop only replaces lost
 * unreliable messages.
 */
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// One client's in-flight message; each load thread serves its slice of the clients, as each
// ENet load thread serves the peers of its own host.
struct ClientState {
  std::unique_ptr<NetClient> client;
  bool connected = false;
  std::int64_t sentNs = 0;
  // The due time last returned by Service, on the client's NowMs clock. Starting at 0 makes a new
  // client due on the first pass.
  std::int64_t nextTimerMs = 0;
};

// Replaces the stamp that echoes are matched against, so an older message still under way stops
// counting. Sends made outside the events are followed by a Flush at the call site.
void SendOne(ClientState& c, DeliveryMethod method) {
  std::uint8_t message[kMessageSize] = {};
  c.sentNs = NowNs();
  std::memcpy(message, &c.sentNs, sizeof(c.sentNs));
  c.client->Send({message, sizeof(message)}, method);
}

// Turns a due time into a wait: 4 ms ahead gives 4, 3 ms overdue gives 0, and 40 ms ahead gives
// 15. The cap brings the loops back regularly to look at their deadlines.
int TimeoutMs(std::int64_t next, std::int64_t now) {
  return static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 15));
}

// One load thread's clients, all served from its own epoll loop.
LoadResult RunOursSlice(const Settings& s, Mode mode, int count, LoadGate& gate) {
  const auto method = MethodOf(mode);
  LoadResult result;
  result.rttMicros.reserve(2'000'000);
  // Declared before the clients, as is the result, because their events hold references to both
  // and must not outlive them.
  bool running = true;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<ClientState>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<ClientState>();
    c->client = std::make_unique<NetClient>(TransportOptions{});
    // The state lives on the heap, so this pointer, kept by the events and by epoll, stays valid
    // when its owner moves into the vector.
    ClientState* state = c.get();
    ClientEvents events;
    events.onConnected = [state](const std::shared_ptr<NetPeer>&) { state->connected = true; };
    events.onMessageReceived = [state, method, &running, &result](std::span<const std::uint8_t> m,
                                                                  std::uint8_t, DeliveryMethod) {
      if (m.size() != kMessageSize) return;
      std::int64_t sent = 0;
      std::memcpy(&sent, m.data(), sizeof(sent));
      if (sent != state->sentNs) return;  // a late echo of a message given up on
      result.rttMicros.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
      result.roundTrips++;
      if (running) SendOne(*state, method);
    };
    c->client->SetEvents(events);
    c->client->Connect(Endpoint::Loopback4(s.port), std::span<const std::uint8_t>{});
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = state;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c->client->SocketFds()[0], &e);
    clients.push_back(std::move(c));
  }
  std::vector<epoll_event> ready(256);
  // One pass waits for the earliest timer, serves the readable clients, then those still due. With
  // the clock at 1000 and timers at 1008 and 1030, it waits at most 8 ms. The first client's clock
  // is used for the whole slice.
  auto serve = [&](std::int64_t untilNs) {
    while (NowNs() < untilNs) {
      std::int64_t next = clients.empty() ? 0 : clients[0]->client->NowMs() + 15;
      for (auto& c : clients) next = std::min(next, c->nextTimerMs);
      const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()),
                                 TimeoutMs(next, clients[0]->client->NowMs()));
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<ClientState*>(ready[static_cast<std::size_t>(i)].data.ptr);
        c->nextTimerMs = c->client->Service();
      }
      const std::int64_t now = clients[0]->client->NowMs();
      // Runs after the readable clients, whose due times were just renewed, so a client is served
      // a second time only if it is already due again.
      for (auto& c : clients) {
        if (c->nextTimerMs <= now) c->nextTimerMs = c->client->Service();
      }
    }
  };
  const auto connectDeadline = NowNs() + 20'000'000'000;
  // Serves in steps of 20 ms and recounts after each, as the events only set a flag per client.
  // After 20 s the slice goes on with those that connected.
  while (NowNs() < connectDeadline) {
    serve(NowNs() + 20'000'000);
    result.connected = 0;
    for (auto& c : clients) result.connected += c->connected ? 1 : 0;
    if (result.connected == count) break;
  }
  const std::int64_t endNs = gate.Arrive();
  const std::int64_t cpuStartNs = ThreadCpuNs();
  for (auto& c : clients) {
    if (c->connected) SendOne(*c, method);
  }
  // Pushes the opening messages out before the loop settles into waiting for their echoes.
  for (auto& c : clients) c->client->Flush();
  while (NowNs() < endNs) {
    // Steps of 100 ms, cut short at the window's end, set how often lost messages are looked for:
    // one is replaced about 1.0 to 1.1 s after its send. In reliable mode resending is left to the
    // transport.
    serve(std::min(endNs, NowNs() + 100'000'000));
    if (mode != Mode::Unreliable) continue;
    const auto now = NowNs();
    for (auto& c : clients) {
      if (c->connected && now - c->sentNs > 1'000'000'000) {
        result.resent++;
        SendOne(*c, method);
        c->client->Flush();
      }
    }
  }
  // Cleared before the clients stop, so an echo handled during the shutdown does not start another
  // message.
  running = false;
  result.seconds = static_cast<double>(NowNs() - gate.StartNs()) / 1e9;
  result.busiestThreadCpu = static_cast<double>(ThreadCpuNs() - cpuStartNs) / 1e9;
  for (auto& c : clients) c->client->Stop();
  ::close(epoll);
  return result;
}

}  // namespace

// The server is served by the thread that runs it, as the relay thread serves the relay's:
// it waits on the sockets, serves each arrival at once (the echo leaves at the end of the
// pass), and runs the timers when they are due.
void RunOursServer(std::uint16_t port, int controlFd, int reportFd) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  TransportOptions options;
  NetServer server(options);
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  // Echoes with the delivery method the message came with, so one server serves both modes.
  events.onMessageReceived = [](const std::shared_ptr<NetPeer>& peer,
                                std::span<const std::uint8_t> m, std::uint8_t,
                                DeliveryMethod method) { peer->Send(m, method); };
  server.SetEvents(events);
  if (!server.Start(port)) _exit(4);
  std::vector<pollfd> fds;
  for (const int fd : server.SocketFds()) {
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  // Kept last, since the loop finds the control pipe through fds.back().
  fds.push_back(pollfd{controlFd, POLLIN, 0});
  for (;;) {
    // Runs on every pass, whether a socket, the control pipe or a timeout ended the wait: it
    // serves arrivals and timers and yields the next due time. That is why the branches below can
    // simply continue.
    const std::int64_t next = server.Service();
    if (::poll(fds.data(), fds.size(), TimeoutMs(next, server.NowMs())) <= 0) continue;
    if ((fds.back().revents & POLLIN) == 0) continue;
    char command = 0;
    if (read(controlFd, &command, 1) != 1 || command == 'q') break;
    const long kb = ResidentKb();
    if (write(reportFd, &kb, sizeof(kb)) != sizeof(kb)) break;
  }
  server.Stop();
}

LoadResult RunOursLoad(const Settings& s, Mode mode, const std::function<void()>& connected) {
  // Set here as well as in the server, because the two halves run in separate processes.
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  return RunSliced(s, connected, [&s, mode](int count, LoadGate& gate) {
    return RunOursSlice(s, mode, count, gate);
  });
}

}  // namespace bench
