// A restart burst of players: the built server started fresh, then N distinct
// players (game tickets of the test authority, 8 per loopback source address)
// all call POST /api/game/connect at once, and each is then admitted over UDP
// with the ticket it got. Each round runs once without and once with S
// live-log subscribers attached; prints the times, the server's CPU, the
// reliable packets the players received twice, the CPU of the server's busiest thread (the
// relay thread) until the last handshake and until drained, and whether the target is met:
// every player has its ticket within 3 s and its handshake within 6 s of the
// UDP connects, under 5 % of the reliable packets received are duplicates,
// and with the subscribers the rate is at least 0.8 of the rate without.
// With --busy S a competing process runs S % of the core of the server's
// busiest thread throughout. A third run offers each head late, as loaded
// clients and lost first segments do: the connects over 500 ms, each head 0
// to 300 ms after its connect, one in twenty 1 s late; its target is every
// request answered 200, none 503, every ticket within 3 s.
//
// Usage: connect_burst [--players N] [--subscribers S] [--rounds R] [--busy S]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BusyNeighbour.h"
#include "IntFlags.h"
#include "LightClients.h"
#include "UdpSocketTable.h"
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
// The late heads: each this long at most after its connect, one in
// kVeryLateEvery this much after it.
constexpr auto kLateHeadSpread = 300ms;
constexpr int kVeryLateEvery = 20;
constexpr auto kVeryLate = 1s;
// ... and the players' connects come over this time.
constexpr auto kConnectSpread = 500ms;
// A quiet drain that comes too early is watched this long for the clients to receive again.
constexpr auto kStallWatch = 10s;
constexpr int kMaxDiagnoses = 2;
// A gap this long while the connect notices still flow is diagnosed (the drain itself ends at
// a second's quiet).
constexpr auto kDiagnosedQuiet = 400ms;
// The diagnosis prints the stacks of this many of the server's busiest threads.
constexpr std::size_t kStackThreads = 4;

// The fields of a /proc stat line after the name (which may hold spaces and parentheses),
// starting with the state; none when the line has no name.
std::vector<std::string> StatFields(const std::string& line) {
  std::vector<std::string> fields;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::size_t at = close + 2;
  while (at < line.size()) {
    const auto space = line.find(' ', at);
    fields.push_back(line.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return fields;
}

// utime and stime are fields 14 and 15, the 12th and 13th after the name.
std::uint64_t StatTicks(const std::vector<std::string>& fields) {
  if (fields.size() < 13) return 0;
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

// The process's CPU ticks, or with `tid` those of that thread alone.
std::uint64_t CpuTicks(pid_t pid, const std::string& tid = {}) {
  std::ifstream in("/proc/" + std::to_string(pid) + (tid.empty() ? "" : "/task/" + tid) + "/stat");
  std::string line;
  std::getline(in, line);
  return StatTicks(StatFields(line));
}

// CPU ticks of each thread of the process.
std::map<std::string, std::uint64_t> ThreadTicks(pid_t pid) {
  std::map<std::string, std::uint64_t> ticks;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const std::string tid = task.path().filename().string();
    ticks[tid] = CpuTicks(pid, tid);
  }
  return ticks;
}

// The largest CPU time one thread spent between the two readings (the relay thread's, in a
// burst), in seconds.
double BusiestThreadSeconds(const std::map<std::string, std::uint64_t>& before,
                            const std::map<std::string, std::uint64_t>& after) {
  std::uint64_t most = 0;
  for (const auto& [tid, ticks] : after) {
    const auto it = before.find(tid);
    const std::uint64_t earlier = it == before.end() ? 0 : it->second;
    most = std::max(most, ticks > earlier ? ticks - earlier : 0);
  }
  return static_cast<double>(most) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// One thread's scheduler state, CPU ticks and where it sleeps in the kernel.
struct ThreadState {
  std::string tid;
  std::string name;
  char state = '?';
  std::uint64_t ticks = 0;
  std::string wchan;
};

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<ThreadState> ThreadStates(const std::string& process) {
  std::vector<ThreadState> states;
  const std::filesystem::path tasks = "/proc/" + process + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ThreadState t;
    t.tid = task.path().filename().string();
    const std::string line = ReadFirstLine(task.path().string() + "/stat");
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    t.name = line.substr(open + 1, close - open - 1);
    t.state = line[close + 2];
    t.ticks = StatTicks(StatFields(line));
    t.wchan = ReadFirstLine(task.path().string() + "/wchan");
    states.push_back(std::move(t));
  }
  std::sort(states.begin(), states.end(),
            [](const ThreadState& a, const ThreadState& b) { return a.ticks > b.ticks; });
  return states;
}

// Each thread's state now and its CPU share over the `window` just passed (busiest first, at
// most `limit` of them).
void PrintThreads(const char* label, const std::vector<ThreadState>& before,
                  const std::vector<ThreadState>& after, std::chrono::milliseconds window,
                  std::size_t limit) {
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("    %s: %zu threads (state, CPU share over the last %lld ms, total CPU, wchan)\n",
              label, after.size(), static_cast<long long>(window.count()));
  std::size_t shown = 0;
  for (const auto& t : after) {
    if (shown++ >= limit) {
      std::printf("      ... %zu more\n", after.size() - limit);
      break;
    }
    std::uint64_t earlier = t.ticks;
    for (const auto& b : before) {
      if (b.tid == t.tid) earlier = b.ticks;
    }
    const double share = static_cast<double>(t.ticks - std::min(t.ticks, earlier)) / hz /
                         std::chrono::duration<double>(window).count();
    std::printf("      %-7s %-16s %c %5.0f %% %8.2f s  %s\n", t.tid.c_str(), t.name.c_str(),
                t.state, 100.0 * share, static_cast<double>(t.ticks) / hz,
                t.wchan.empty() || t.wchan == "0" ? "-" : t.wchan.c_str());
  }
}

// The server's UDP sockets bound to `port` and this process's connected to it (the clients'), as
// the kernel lists them: queued bytes and drops.
void PrintUdpQueues(pid_t server, std::uint16_t port) {
  struct Sum {
    int sockets = 0;
    int nonEmpty = 0;
    std::uint64_t rx = 0;
    std::uint64_t rxMost = 0;
    std::uint64_t tx = 0;
    std::uint64_t drops = 0;
  } clients;
  for (const auto& socket : bench::ProcessUdpSockets(server)) {
    if (socket.localPort != port) continue;
    std::printf("    server socket %s (%s): Recv-Q %u, Send-Q %u, drops %llu\n",
                socket.local.c_str(), socket.table.c_str(), socket.receiveQueue, socket.sendQueue,
                socket.drops);
  }
  for (const auto& socket : bench::ProcessUdpSockets(::getpid())) {
    if (socket.remotePort != port) continue;
    ++clients.sockets;
    clients.nonEmpty += socket.receiveQueue > 0;
    clients.rx += socket.receiveQueue;
    clients.rxMost = std::max<std::uint64_t>(clients.rxMost, socket.receiveQueue);
    clients.tx += socket.sendQueue;
    clients.drops += socket.drops;
  }
  std::printf(
      "    client sockets: %d, %d holding data, Recv-Q %llu bytes in all (most %llu), Send-Q "
      "%llu, drops %llu\n",
      clients.sockets, clients.nonEmpty, static_cast<unsigned long long>(clients.rx),
      static_cast<unsigned long long>(clients.rxMost), static_cast<unsigned long long>(clients.tx),
      static_cast<unsigned long long>(clients.drops));
}

// The first `limit` bytes a shell command prints. The command inherits none of this process's
// descriptors (thousands of client sockets: gdb aborts on a descriptor past FD_SETSIZE).
// Its exit status (-1 when it could not run).
int RunCommand(const std::string& command, std::string& text, std::size_t limit) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  int status = -1;
  if (child > 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (text.size() < limit) text.append(buffer, std::min(got, limit - text.size()));
    }
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) status = -1;
    if (status != -1) status = WEXITSTATUS(status);
  }
  ::close(out[0]);
  return status;
}

bool Succeeds(const std::string& command) {
  std::string ignored;
  return RunCommand(command, ignored, 0) == 0;
}

void PrintCommand(const std::string& command, std::size_t limit) {
  std::string out;
  RunCommand(command, out, limit);
  std::printf("    $ %s\n%s%s\n", command.c_str(), out.c_str(),
              out.size() >= limit ? "\n    ... (cut)" : "");
}

// From gdb's "thread apply all bt": the threads whose ids are `wanted`, each frame as its
// function's name alone.
void PrintStacks(const std::string& backtraces, const std::vector<std::string>& wanted) {
  std::printf("    stacks of the busiest server threads (gdb):\n");
  bool showing = false;
  bool shown = false;
  std::size_t at = 0;
  while (at < backtraces.size()) {
    const auto end = std::min(backtraces.find('\n', at), backtraces.size());
    const std::string line = backtraces.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Thread ", 0) == 0) {
      const auto lwp = line.find("(LWP ");
      const std::string tid =
          lwp == std::string::npos ? "" : line.substr(lwp + 5, line.find(')', lwp) - lwp - 5);
      showing = std::find(wanted.begin(), wanted.end(), tid) != wanted.end();
      shown = shown || showing;
      if (showing) std::printf("      %s\n", line.c_str());
    } else if (showing && line.rfind('#', 0) == 0) {
      // "#3  0x... in Name (args) at file:line" or "#0  Name (args) at ...".
      std::size_t name = line.find(" in ");
      name = name == std::string::npos ? line.find_first_not_of(' ', line.find(' ')) : name + 4;
      if (name == std::string::npos) continue;
      std::string function = line.substr(name, line.find(" (", name) - name);
      if (function.size() > 140) function = function.substr(0, 140) + "...";
      std::printf("        %s %s\n", line.substr(0, line.find(' ')).c_str(), function.c_str());
    }
  }
  if (!shown) {
    std::printf("      none of them found in what gdb printed:\n%s\n",
                backtraces.substr(0, std::min<std::size_t>(backtraces.size(), 800)).c_str());
  }
}

// What the server and the clients are doing when the clients have heard nothing for a while
// although far less than the burst queued has arrived: a stalled relay or sender thread, queues
// in the sockets, or clients that stopped reading. Bounded: a few KB.
void DiagnoseQuiet(pid_t server, std::uint16_t port, const std::string& serverOutput) {
  constexpr auto kWindow = 300ms;
  const auto windowStart = Clock::now();
  const auto serverBefore = ThreadStates(std::to_string(server));
  const auto selfBefore = ThreadStates("self");
  // Where the busiest thread (the relay thread) spends the window, when perf may look.
  const std::string profile = "/tmp/connect_burst-" + std::to_string(server) + ".perf";
  const bool profiled = !serverBefore.empty() && Succeeds("command -v perf") &&
                        Succeeds("perf record -q -g -t " + serverBefore.front().tid + " -o " +
                                 profile + " -- sleep " + std::to_string(kWindow.count() / 1000.0));
  if (!profiled) std::this_thread::sleep_for(kWindow);
  // perf's start and end make the window longer than asked.
  const auto window =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - windowStart);
  PrintThreads("server", serverBefore, ThreadStates(std::to_string(server)), window, 24);
  PrintThreads("bench (the clients' loops among them)", selfBefore, ThreadStates("self"), window,
               16);
  if (profiled) {
    // Its own time by function, then with the callees' (as far as the frames tell).
    for (const char* children : {"--no-children", "--children"}) {
      PrintCommand("perf report -i " + profile + " --stdio " + children +
                       " --percent-limit 3 -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | "
                       "cut -c1-200 | head -n 24",
                   5000);
    }
    std::filesystem::remove(profile);
  }
  PrintUdpQueues(server, port);
  PrintCommand("ss -uanmp 'sport = :" + std::to_string(port) + "' | head -n 8", 2000);
  const std::string last =
      serverOutput.substr(serverOutput.size() > 2000 ? serverOutput.size() - 2000 : 0);
  std::printf("    the server's last output:\n%s\n", last.c_str());
  // The stacks last: the attach stops the server for a moment. Only the busiest threads' and the
  // sender's, a line a frame.
  std::vector<std::string> wanted;
  for (const auto& t : ThreadStates(std::to_string(server))) {
    if (wanted.size() < kStackThreads || t.name == "net-send") wanted.push_back(t.tid);
  }
  if (Succeeds("command -v gdb")) {
    std::string backtraces;
    RunCommand(
        "gdb -p " + std::to_string(server) + " -batch -ex 'thread apply all bt 16' 2>/dev/null",
        backtraces, 1 << 20);
    PrintStacks(backtraces, wanted);
  } else if (Succeeds("command -v eu-stack")) {
    PrintCommand("eu-stack -p " + std::to_string(server) + " -n 16", 12000);
  }
  std::fflush(stdout);
}

struct RoundResult {
  int players = 0;
  int answered200 = 0;
  int refused = 0;
  int busy503 = 0;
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
  // The server's busiest thread (the relay thread) from the first UDP connect until the last
  // handshake, and until drained.
  double relayCpuToHandshakes = 0;
  double relayCpuToDrained = 0;
  std::uint64_t reliableReceived = 0;
  std::uint64_t duplicatesReceived = 0;
  // The longest time in the drain that no client received a byte (at least; sampled every
  // 100 ms), and when it began, from the first UDP connect.
  double longestQuietSeconds = 0;
  double longestQuietAtSeconds = 0;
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

// Opens the calls' connections over kConnectSpread on `threads` threads and
// sends each request `delays[i]` after its connection, then reads each until the server
// closes it or `deadline` passes.
void RunLateBurst(std::uint16_t port, std::vector<e2e::BurstCall>& calls,
                  const std::vector<Clock::duration>& delays, std::size_t threads,
                  Clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  const auto slice = [&](std::size_t first, std::size_t last) {
    // The players connect over kConnectSpread, as a restart's clients do,
    // each sending its head its delay after its own connect.
    const auto begin = Clock::now();
    std::vector<Clock::time_point> openAt(last - first);
    std::vector<Clock::time_point> sendAt(last - first, Clock::time_point::max());
    for (std::size_t i = first; i < last; ++i) {
      openAt[i - first] = begin + kConnectSpread * static_cast<long>(i - first) /
                                      static_cast<long>(std::max<std::size_t>(1, last - first));
    }
    std::size_t opened = first;
    const auto openDue = [&] {
      for (; opened < last && openAt[opened - first] <= Clock::now(); ++opened) {
        calls[opened].fd = e2e::ConnectFrom(port, calls[opened].source, true);
        sendAt[opened - first] = Clock::now() + delays[opened];
        if (calls[opened].fd < 0) calls[opened].done = true;
      }
    };
    const auto finish = [&](std::size_t i) {
      calls[i].done = true;
      calls[i].end = Clock::now();
      if (calls[i].fd >= 0) ::close(calls[i].fd);
      calls[i].fd = -1;
    };
    std::vector<pollfd> polls;
    std::vector<std::size_t> owners;
    char buffer[16 * 1024];
    while (Clock::now() < until) {
      openDue();
      polls.clear();
      owners.clear();
      const auto now = Clock::now();
      auto nextSend = opened < last ? std::min(now + 100ms, openAt[opened - first]) : now + 100ms;
      for (std::size_t i = first; i < opened; ++i) {
        auto& c = calls[i];
        if (c.done) continue;
        const bool sending = c.sent < c.request.size();
        if (sending && sendAt[i - first] > now) {
          // Not due yet; the socket is still watched for a refusal.
          nextSend = std::min(nextSend, sendAt[i - first]);
          polls.push_back({c.fd, POLLIN, 0});
        } else {
          polls.push_back({c.fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
        }
        owners.push_back(i);
      }
      if (polls.empty() && opened == last) return;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - now);
      ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(1, wait.count())));
      const auto at = Clock::now();
      for (std::size_t k = 0; k < polls.size(); ++k) {
        const auto i = owners[k];
        auto& c = calls[i];
        const bool due = at >= sendAt[i - first];
        if (c.sent < c.request.size() && due && (polls[k].revents & POLLOUT) != 0) {
          const auto n =
              ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN) finish(i);
          continue;
        }
        if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish(i);
        }
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      if (!calls[i].done) finish(i);
    }
  };
  threads = std::max<std::size_t>(1, std::min(threads, calls.size()));
  const std::size_t per = (calls.size() + threads - 1) / threads;
  std::vector<std::thread> running;
  for (std::size_t first = 0; first < calls.size(); first += per) {
    running.emplace_back(slice, first, std::min(calls.size(), first + per));
  }
  for (auto& t : running) t.join();
}

RoundResult RunRound(relay_test_support::OidcServer& oidc, const std::vector<std::string>& tokens,
                     int subscriberCount, int busyShare, bool lateHeads = false) {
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
  if (lateHeads) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spread(0, static_cast<int>(kLateHeadSpread.count()));
    std::vector<Clock::duration> delays(calls.size());
    for (std::size_t i = 0; i < delays.size(); ++i) {
      delays[i] = i % kVeryLateEvery == kVeryLateEvery - 1
                      ? Clock::duration(kVeryLate)
                      : Clock::duration(std::chrono::milliseconds(spread(random)));
    }
    RunLateBurst(port, calls, delays, kClientThreads, kCallDeadline);
  } else {
    e2e::RunBurst(port, calls, kClientThreads, kCallDeadline);
  }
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
      if (status == 503) ++result.busy503;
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
    const auto threadsBefore = ThreadTicks(server.Pid());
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
    result.relayCpuToHandshakes = BusiestThreadSeconds(threadsBefore, ThreadTicks(server.Pid()));
    for (std::size_t i = 0; i < admissions.size(); ++i) result.admitted += clients.IsConnected(i);
    result.serverRssKb = RssKb(server.Pid());
    // What stays once the players have taken what the burst queued for them (the join
    // notices, their entities): until no client has received anything for a second.
    // Every player hears of each one admitted after it: far fewer reliable packets than that
    // at a quiet second is a stall, diagnosed while it lasts; the drain then goes on watching
    // whether it ends.
    const std::uint64_t notices =
        static_cast<std::uint64_t>(admissions.size()) * (admissions.size() - 1) / 2;
    std::uint64_t received = 0;
    int diagnoses = 0;
    auto quiet = Clock::now();
    double silent = 0;
    // The start of the quiet diagnosed last, and when its diagnosis ended.
    std::optional<Clock::time_point> stall;
    Clock::time_point diagnosedAt{};
    while (Clock::now() < until + 30s) {
      std::this_thread::sleep_for(100ms);
      std::uint64_t now = 0;
      for (std::size_t i = 0; i < admissions.size(); ++i) now += clients.BytesReceived(i);
      if (now != received) {
        if (stall && *stall == quiet) {
          std::printf(
              "  the clients received again %.2f s after the quiet began (%.2f s after its "
              "diagnosis, gdb's stop of the server included, ended)\n",
              std::chrono::duration<double>(Clock::now() - quiet).count(),
              std::chrono::duration<double>(Clock::now() - diagnosedAt).count());
        } else if (silent > result.longestQuietSeconds) {
          // A silence that ended: nothing arrived from the sample that saw bytes last until
          // the last sample before this one.
          result.longestQuietSeconds = silent;
          result.longestQuietAtSeconds = std::chrono::duration<double>(quiet - udpStart).count();
        }
        quiet = Clock::now();
        silent = 0;
      } else {
        silent = std::chrono::duration<double>(Clock::now() - quiet).count();
      }
      received = now;
      if (Clock::now() - quiet < kDiagnosedQuiet) continue;
      std::uint64_t reliable = 0;
      for (std::size_t i = 0; i < admissions.size(); ++i) reliable += clients.ReliableReceived(i);
      const bool diagnosed = stall && *stall == quiet;
      if (reliable < notices && !diagnosed && diagnoses < kMaxDiagnoses) {
        // The notices still flowing, the pings' answers alone leave no such gap.
        ++diagnoses;
        stall = quiet;
        std::printf(
            "  QUIET: no client received anything for %.1f s, %.2f s after the UDP connects, "
            "with %llu reliable packets received, fewer than the %llu connect notices alone "
            "(%.1f MiB received in all)\n",
            std::chrono::duration<double>(Clock::now() - quiet).count(),
            std::chrono::duration<double>(Clock::now() - udpStart).count(),
            static_cast<unsigned long long>(reliable), static_cast<unsigned long long>(notices),
            static_cast<double>(now) / (1024.0 * 1024.0));
        DiagnoseQuiet(server.Pid(), port, server.Output());
        diagnosedAt = Clock::now();
        continue;
      }
      if (Clock::now() - quiet < 1s) continue;
      if (reliable >= notices || !diagnosed) break;
      // The diagnosis (gdb's stop of the server among it) is no reason to end the drain.
      if (Clock::now() - quiet < kStallWatch) continue;
      std::printf("  still nothing received %.1f s after the quiet began\n",
                  std::chrono::duration<double>(Clock::now() - quiet).count());
      break;
    }
    result.settledRssKb = RssKb(server.Pid());
    result.udpCpuSeconds = static_cast<double>(CpuTicks(server.Pid()) - udpCpuBefore) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK));
    result.relayCpuToDrained = BusiestThreadSeconds(threadsBefore, ThreadTicks(server.Pid()));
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
      "  %-18s 200: %5d  refused: %4d (503: %4d)  failed: %4d  all tickets in %6.2f s (p50 %.2f, "
      "p99 %.2f) "
      "%7.0f/s  server CPU %5.2f s  accepted over UDP: %5d (all in %.2f s), handshakes %d in "
      "%.2f s, server resident %ld MiB then, %ld MiB once drained\n",
      label, r.answered200, r.refused, r.busy503, r.failed, r.allTicketsSeconds, r.p50, r.p99, rate,
      r.serverCpuSeconds, r.admitted, r.allAcceptsSeconds, r.handshakes, r.allHandshakesSeconds,
      r.serverRssKb / 1024, r.settledRssKb / 1024);
  std::printf(
      "  %-18s server CPU from the UDP connects until drained %.2f s (its busiest thread %.2f s, "
      "%.2f s until the last handshake); reliable packets received %llu, of them duplicates %llu "
      "(%.2f %%); no client received anything for %.1f s at most while draining (from %.1f s)\n",
      "", r.udpCpuSeconds, r.relayCpuToDrained, r.relayCpuToHandshakes,
      static_cast<unsigned long long>(r.reliableReceived),
      static_cast<unsigned long long>(r.duplicatesReceived), 100.0 * DuplicateShare(r),
      r.longestQuietSeconds, r.longestQuietAtSeconds);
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
  bool lateMet = true;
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
    const auto late = RunRound(oidc, tokens, 0, busyShare, true);
    Print("late heads", late);
    // The web host's part of the restart: the UDP phase after it has a target of its own.
    lateMet = lateMet && late.busy503 == 0 && late.answered200 == late.players &&
              late.allTicketsSeconds <= std::chrono::duration<double>(kTicketTarget).count();
  }
  std::printf(
      "target (all %d tickets within %lld s, then every handshake over UDP within %lld s with "
      "under %.0f %% of the reliable packets received twice; with subscribers >= %.1fx): %s\n",
      players, static_cast<long long>(kTicketTarget.count()),
      static_cast<long long>(kHandshakeTarget.count()), kDuplicateTarget * 100,
      kSubscribedRateTarget, met ? "met" : "NOT met");
  std::printf(
      "target with late heads (each 0 to %lld ms after its connect, one in %d %lld s late; all %d "
      "requests answered 200, none 503, every ticket within %lld s): %s\n",
      static_cast<long long>(kLateHeadSpread.count()), kVeryLateEvery,
      static_cast<long long>(kVeryLate.count()), players,
      static_cast<long long>(kTicketTarget.count()), lateMet ? "met" : "NOT met");
  return 0;
}
