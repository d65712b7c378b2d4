// A restart burst of players: the built server started fresh, then N distinct
// players (game tickets of the test authority, 8 per loopback source address)
// all call POST /api/game/connect at once, and each is then admitted over UDP
// with the ticket it got. Each round runs once without and once with S
// live-log subscribers attached; prints the times, the server's CPU, the
// reliable packets the players received twice, and whether the target is met:
// every player has its ticket within 3 s and its handshake within 6 s of the
// UDP connects, under 5 % of the reliable packets received are duplicates,
// and with the subscribers the rate is at least 0.8 of the rate without.
// With --busy S a competing process runs S % of the core of the server's
// busiest thread throughout.
//
// Usage: connect_burst [--players N] [--subscribers S] [--rounds R] [--busy S]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BusyNeighbour.h"
#include "IntFlags.h"
#include "LightClients.h"
#include "e2e/support/AdminSession.h"
#include "e2e/support/ConnectBurst.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "support/OidcServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPlayersPerAddress = 8;
constexpr int kSubscribersPerAddress = 25;
constexpr auto kTicketTarget = 3s;
// From the first UDP connect until every player has its handshake.
constexpr auto kHandshakeTarget = 6s;
// Reliable packets received that the player already held, at most this share of all.
constexpr double kDuplicateTarget = 0.05;
constexpr double kSubscribedRateTarget = 0.8;
constexpr auto kCallDeadline = std::chrono::seconds(60);
constexpr auto kAdmitDeadline = 60s;
constexpr int kClientThreads = 8;
constexpr std::uint8_t kHandshakeCode = 255;

std::uint64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < line.size()) {
    const auto space = line.find(' ', at);
    fields.push_back(line.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are fields 14 and 15, the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct RoundResult {
  int players = 0;
  int answered200 = 0;
  int refused = 0;
  int failed = 0;
  int admitted = 0;  // connections the relay accepted with the tickets
  int handshakes = 0;
  double allTicketsSeconds = 0;
  double allHandshakesSeconds = 0;  // from the first UDP connect until the last handshake
  double allAcceptsSeconds = -1;    // ... until the transport had accepted every one
  long serverRssKb = 0;             // the server's resident memory once they are in
  long settledRssKb = 0;            // ... and once the burst's messages have drained
  double p50 = 0;
  double p99 = 0;
  double serverCpuSeconds = 0;
  // From the first UDP connect until the players have drained what the burst queued.
  double udpCpuSeconds = 0;
  std::uint64_t reliableReceived = 0;
  std::uint64_t duplicatesReceived = 0;
};

// Live-log subscribers that read everything they are sent.
class Subscribers {
 public:
  Subscribers(std::uint16_t port, const std::string& cookie, int count) {
    const std::string request =
        "GET /api/admin/logs/stream HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = e2e::ConnectFrom(port, e2e::BurstSource(30, i / kSubscribersPerAddress), true);
      if (fd < 0) continue;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5000);
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    reader_ = std::thread([this] { Drain(); });
  }
  ~Subscribers() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t Attached() const { return attached_.load(); }

 private:
  void Drain() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<bool> seen(fds_.size(), false);
    char buffer[64 * 1024];
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const auto n = ::recv(polls[i].fd, buffer, sizeof buffer, 0);
        if (n > 0 && !seen[i] && std::string_view(buffer, n).starts_with("HTTP/1.1 200")) {
          seen[i] = true;
          ++attached_;
        }
        if (n <= 0) polls[i].events = 0;
      }
    }
  }

  std::vector<int> fds_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> attached_{0};
};

RoundResult RunRound(relay_test_support::OidcServer& oidc, const std::vector<std::string>& tokens,
                     int subscriberCount, int busyShare) {
  e2e::ServerFolder folder;
  const auto port = e2e::FreePort();
  folder.WriteConfig(e2e::ServerFolder::SignOnConfig(port, oidc.Issuer(), oidc.CaPath()));
  e2e::ServerProcess server(folder);
  if (!server.WaitForOutput("Web server started on")) {
    throw std::runtime_error("the server did not start: " + server.Output());
  }
  std::unique_ptr<bench::BusyNeighbour> busy;
  if (busyShare > 0) busy = std::make_unique<bench::BusyNeighbour>(server.Pid(), busyShare);
  std::unique_ptr<Subscribers> subscribers;
  if (subscriberCount > 0) {
    const auto cookie = e2e::SeedAdministrator(folder.Root());
    subscribers = std::make_unique<Subscribers>(port, cookie, subscriberCount);
    const auto until = Clock::now() + 30s;
    while (subscribers->Attached() < static_cast<std::size_t>(subscriberCount) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::printf("  %zu live-log subscribers attached\n", subscribers->Attached());
  }

  RoundResult result;
  result.players = static_cast<int>(tokens.size());
  std::vector<e2e::BurstCall> calls(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    calls[i].source = e2e::BurstSource(10, static_cast<int>(i) / kPlayersPerAddress);
    calls[i].request = e2e::ConnectRequest(tokens[i]);
  }
  const auto cpuBefore = CpuTicks(server.Pid());
  const auto start = Clock::now();
  e2e::RunBurst(port, calls, kClientThreads, kCallDeadline);
  const auto cpuAfter = CpuTicks(server.Pid());
  result.serverCpuSeconds =
      static_cast<double>(cpuAfter - cpuBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::vector<double> latencies;
  std::vector<std::vector<std::uint8_t>> admissions;
  for (const auto& c : calls) {
    const int status = c.Status();
    std::optional<multiplayer::ConnectionTicket> ticket;
    try {
      if (status == 200) ticket = multiplayer::ConnectionTicket::Parse(c.JsonText("ticket"));
    } catch (const std::invalid_argument&) {
    }
    if (ticket) {
      ++result.answered200;
      latencies.push_back(std::chrono::duration<double>(c.end - start).count());
      multiplayer::RelayConnectionOptions options;
      options.ticket = *ticket;
      platform::io::ByteWriter writer;
      options.Write(writer);
      const auto data = writer.Data();
      admissions.emplace_back(data.begin(), data.end());
    } else if (status != 0) {
      ++result.refused;
    } else {
      ++result.failed;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    result.allTicketsSeconds = latencies.back();
    result.p50 = latencies[latencies.size() / 2];
    result.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }

  // Admission over UDP with the tickets just issued.
  std::vector<std::atomic<bool>> handshaken(admissions.size());
  std::atomic<int> admitted{0};
  bench::LightClients clients(
      port, admissions.size(),
      [&](std::size_t i, std::span<const std::uint8_t> message) {
        if (!message.empty() && message[0] == kHandshakeCode && !handshaken[i].exchange(true)) {
          ++admitted;
        }
      },
      4);
  if (!admissions.empty() && clients.Start()) {
    const auto udpCpuBefore = CpuTicks(server.Pid());
    const auto udpStart = Clock::now();
    for (std::size_t i = 0; i < admissions.size(); ++i) clients.Connect(i, admissions[i]);
    // A player is in once its handshake came, not when the transport accepted it: an accepted
    // peer that never hears its handshake has not got in.
    const auto until = udpStart + kAdmitDeadline;
    std::size_t accepted = 0;
    while (admitted.load() < static_cast<int>(admissions.size()) && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      while (accepted < admissions.size() && clients.IsConnected(accepted)) ++accepted;
      if (accepted == admissions.size() && result.allAcceptsSeconds < 0) {
        result.allAcceptsSeconds = std::chrono::duration<double>(Clock::now() - udpStart).count();
      }
    }
    result.allHandshakesSeconds = std::chrono::duration<double>(Clock::now() - udpStart).count();
    for (std::size_t i = 0; i < admissions.size(); ++i) result.admitted += clients.IsConnected(i);
    result.serverRssKb = RssKb(server.Pid());
    // What stays once the players have taken what the burst queued for them (the join
    // notices, their entities): until no client has received anything for a second.
    std::uint64_t received = 0;
    for (auto quiet = Clock::now(); Clock::now() - quiet < 1s && Clock::now() < until + 30s;) {
      std::this_thread::sleep_for(100ms);
      std::uint64_t now = 0;
      for (std::size_t i = 0; i < admissions.size(); ++i) now += clients.BytesReceived(i);
      if (now != received) quiet = Clock::now();
      received = now;
    }
    result.settledRssKb = RssKb(server.Pid());
    result.udpCpuSeconds = static_cast<double>(CpuTicks(server.Pid()) - udpCpuBefore) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < admissions.size(); ++i) {
      result.reliableReceived += clients.ReliableReceived(i);
      result.duplicatesReceived += clients.DuplicatesReceived(i);
    }
    clients.Stop();
  }
  result.handshakes = admitted.load();
  if (result.answered200 == 0) {
    const auto output = server.Output();
    std::printf("  no ticket issued; the server said:\n%s\n",
                output.substr(output.size() > 4000 ? output.size() - 4000 : 0).c_str());
  }
  subscribers.reset();
  server.Signal(SIGTERM);
  server.WaitForExit(60s);
  return result;
}

double DuplicateShare(const RoundResult& r) {
  return r.reliableReceived > 0
             ? static_cast<double>(r.duplicatesReceived) / static_cast<double>(r.reliableReceived)
             : 0;
}

void Print(const char* label, const RoundResult& r) {
  const double rate = r.allTicketsSeconds > 0 ? r.answered200 / r.allTicketsSeconds : 0;
  std::printf(
      "  %-18s 200: %5d  refused: %4d  failed: %4d  all tickets in %6.2f s (p50 %.2f, p99 %.2f) "
      "%7.0f/s  server CPU %5.2f s  accepted over UDP: %5d (all in %.2f s), handshakes %d in "
      "%.2f s, server resident %ld MiB then, %ld MiB once drained\n",
      label, r.answered200, r.refused, r.failed, r.allTicketsSeconds, r.p50, r.p99, rate,
      r.serverCpuSeconds, r.admitted, r.allAcceptsSeconds, r.handshakes, r.allHandshakesSeconds,
      r.serverRssKb / 1024, r.settledRssKb / 1024);
  std::printf(
      "  %-18s server CPU from the UDP connects until drained %.2f s; reliable packets received "
      "%llu, of them duplicates %llu (%.2f %%)\n",
      "", r.udpCpuSeconds, static_cast<unsigned long long>(r.reliableReceived),
      static_cast<unsigned long long>(r.duplicatesReceived), 100.0 * DuplicateShare(r));
}

// Every player has its ticket in time and then its handshake over UDP, with few packets
// received twice.
bool Admitted(const RoundResult& r) {
  return r.answered200 == r.players && r.handshakes == r.players &&
         r.allHandshakesSeconds <= std::chrono::duration<double>(kHandshakeTarget).count() &&
         DuplicateShare(r) < kDuplicateTarget;
}

bool Met(const RoundResult& r) {
  return Admitted(r) && r.allTicketsSeconds <= std::chrono::duration<double>(kTicketTarget).count();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int players = 2000;
  int subscriberCount = 100;
  int rounds = 1;
  int busyShare = 0;
  const bench::IntFlag known[] = {{"--players", bench::Store(players, 4096)},
                                  {"--subscribers", bench::Store(subscriberCount, 1000), true},
                                  {"--rounds", bench::Store(rounds, 100)},
                                  {"--busy", bench::Store(busyShare, 100), true}};
  if (!bench::ParseIntFlags(argc, argv, known)) {
    std::fprintf(stderr,
                 "usage: connect_burst [--players N] [--subscribers S] [--rounds R] [--busy S]\n");
    return 2;
  }

  auto& oidc = relay_test_support::OidcServer::Shared();
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(players));
  for (int i = 0; i < players; ++i) {
    tokens.push_back(oidc.IssueGameTicket(platform::io::Guid::NewGuid().ToString(),
                                          "Player " + std::to_string(i)));
  }
  std::printf("%d players, %d per source address, %d live-log subscribers in the second run\n",
              players, kPlayersPerAddress, subscriberCount);
  if (busyShare > 0) {
    std::printf("a competing process runs %d %% of the core of the server's busiest thread\n",
                busyShare);
  }
  bool met = true;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    const auto alone = RunRound(oidc, tokens, 0, busyShare);
    Print("no subscribers", alone);
    const auto watched = RunRound(oidc, tokens, subscriberCount, busyShare);
    Print("with subscribers", watched);
    const double ratio = watched.allTicketsSeconds > 0 && alone.allTicketsSeconds > 0
                             ? alone.allTicketsSeconds / watched.allTicketsSeconds
                             : 0;
    std::printf("  rate with subscribers / without: %.2f\n", ratio);
    met = met && Met(alone) && Admitted(watched) && ratio >= kSubscribedRateTarget;
  }
  std::printf(
      "target (all %d tickets within %lld s, then every handshake over UDP within %lld s with "
      "under %.0f %% of the reliable packets received twice; with subscribers >= %.1fx): %s\n",
      players, static_cast<long long>(kTicketTarget.count()),
      static_cast<long long>(kHandshakeTarget.count()), kDuplicateTarget * 100,
      kSubscribedRateTarget, met ? "met" : "NOT met");
  return 0;
}
