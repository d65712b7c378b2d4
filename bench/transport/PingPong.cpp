// Ping-pong benchmark: N clients each keep one 32-byte message in flight to a server that
// echoes it, over loopback, for Unreliable and ReliableOrdered, against our transport, against
// ENet and against a bare UDP echo in the same run. The server runs in a child process so its
// CPU time and memory are its own.
#include "PingPong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>

namespace bench {

// CPU time of the calling thread alone, so a load thread has to read it itself. A reading of 2 s
// and 5 ns comes back as 2'000'000'005.
std::int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The second field of statm is the resident size in pages, hence the scaling: with 4096-byte
// pages, 1000 pages give 4000 KB. If the file can't be read the result is 0.
long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The last thread to arrive runs connected_ and only then starts the clock, so connecting and the
// callback cost no measured time. It does so under the lock while the others wait, and all leave
// with the same end time. Every one of the threads_ slices has to arrive, or the rest wait
// forever.
std::int64_t LoadGate::Arrive() {
  std::unique_lock lock(mutex_);
  if (++arrived_ == threads_) {
    connected_();
    startNs_ = NowNs();
    endNs_ = startNs_ + static_cast<std::int64_t>(seconds_ * 1e9);
    opened_.notify_all();
  } else {
    // A non-zero endNs_ doubles as the "gate is open" flag, which also covers spurious wake-ups.
    opened_.wait(lock, [this] { return endNs_ != 0; });
  }
  return endNs_;
}

std::int64_t LoadGate::StartNs() const {
  std::lock_guard lock(mutex_);
  return startNs_;
}

LoadResult RunSliced(const Settings& s, const std::function<void()>& connected,
                     const SliceLoad& slice) {
  // No more threads than clients, so no thread stands idle; with 0 clients one thread still runs,
  // with an empty slice.
  const int threads = std::clamp(s.clientThreads, 1, std::max(1, s.clients));
  LoadGate gate(threads, connected, s.seconds);
  std::vector<LoadResult> parts(static_cast<std::size_t>(threads));
  {
    // The inner scope makes the jthreads join at its end, so every part is written before the
    // merge below reads it.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // Differences of rounded-down bounds, so the slices add up to exactly s.clients and differ
      // by at most one: 10 clients on 4 threads have the bounds 0, 2, 5, 7, 10 and get 2, 3, 2 and
      // 3.
      const int count = s.clients * (t + 1) / threads - s.clients * t / threads;
      // t and count are copied because both change or end with the loop's pass; each worker writes
      // only its own element, so parts needs no lock.
      workers.emplace_back(
          [&, t, count] { parts[static_cast<std::size_t>(t)] = slice(count, gate); });
    }
  }
  LoadResult total;
  for (auto& part : parts) {
    total.roundTrips += part.roundTrips;
    total.resent += part.resent;
    total.connected += part.connected;
    // The slices run side by side, so their trips add up but their durations don't: the longest
    // one stands for the run.
    total.seconds = std::max(total.seconds, part.seconds);
    total.busiestThreadCpu = std::max(total.busiestThreadCpu, part.busiestThreadCpu);
    total.rttMicros.insert(total.rttMicros.end(), part.rttMicros.begin(), part.rttMicros.end());
  }
  return total;
}

namespace {

enum class Server { Ours, Enet, Raw };

struct Row {
  std::string name;
  LoadResult load;
  ServerResult server;
};

// A port free for UDP on both families (our server binds both), found with a UDP bind: a
// number picked any other way may be held by another program's socket. 0 when none is found.
std::uint16_t PickPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(any4);
    std::uint16_t port = 0;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back.
    if (v4 >= 0 && ::bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof(any4)) == 0 &&
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&any4), &length) == 0) {
      // Has to be set before the bind: a dual-stack IPv6 socket would claim the IPv4 port too and
      // collide with v4.
      const int one = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 any6{};
      any6.sin6_family = AF_INET6;
      any6.sin6_addr = in6addr_any;
      any6.sin6_port = any4.sin_port;
      if (::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)) == 0) {
        port = ntohs(any4.sin_port);
      }
    }
    if (v4 >= 0) close(v4);
    if (v6 >= 0) close(v6);
    if (port != 0) return port;
  }
  return 0;
}

// One run: forks the server, drives the load from this process and gathers both sides' figures.
// Over the pipes the parent sends "m" and reads one long, the idle resident size, then sends "q"
// and reads a ServerResult. s is a copy, so the port belongs to this run only.
Row RunOne(const std::string& name, Server server, Mode mode, Settings s) {
  s.port = PickPort();
  int control[2], report[2];
  if (pipe(control) != 0 || pipe(report) != 0) std::exit(2);
  const pid_t child = fork();
  if (child == 0) {
    close(control[1]);
    close(report[0]);
    ServerResult r;
    // Taken before the server is set up: the baseline that the memory per peer is measured from.
    r.startRssKb = ResidentKb();
    switch (server) {
      case Server::Ours:
        RunOursServer(s.port, control[0], report[1]);
        break;
      case Server::Enet:
        RunEnetServer(s.port, control[0], report[1], s.clients + 16);
        break;
      case Server::Raw:
        RunRawServer(s.port, control[0], report[1]);
        break;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakRssKb = usage.ru_maxrss;
    // The struct crosses the pipe as raw bytes, which works only while it holds plain values and
    // no pointers.
    if (write(report[1], &r, sizeof(r)) != sizeof(r)) _exit(3);
    // _exit rather than exit, so that output the parent had buffered before the fork isn't flushed
    // a second time by the child.
    _exit(0);
  }
  close(control[0]);
  // With the parent's copy of the write end closed, a child that dies shows up as a failed read
  // below instead of a hang.
  close(report[1]);
  usleep(200'000);  // let the child bind before the clients start sending
  long idleKb = 0;
  auto connected = [&] {
    if (write(control[1], "m", 1) != 1) return;
    if (read(report[0], &idleKb, sizeof(idleKb)) != sizeof(idleKb)) idleKb = 0;
  };
  Row row{name, {}, {}};
  switch (server) {
    case Server::Ours:
      row.load = RunOursLoad(s, mode, connected);
      break;
    case Server::Enet:
      row.load = RunEnetLoad(s, mode, connected);
      break;
    case Server::Raw:
      row.load = RunRawLoad(s, connected);
      break;
  }
  if (write(control[1], "q", 1) != 1) std::perror("write");
  if (read(report[0], &row.server, sizeof(row.server)) != sizeof(row.server)) {
    std::fprintf(stderr, "%s: server reported nothing\n", name.c_str());
  }
  // Set after the read, which overwrites the whole of row.server.
  row.server.idleRssKb = idleKb;
  waitpid(child, nullptr, 0);
  close(control[1]);
  close(report[0]);
  return row;
}

void Print(const Row& r, int clients) {
  // A copy, because nth_element below reorders the samples.
  auto rtt = r.load.rttMicros;
  double mean = 0, p99 = 0;
  if (!rtt.empty()) {
    mean = std::accumulate(rtt.begin(), rtt.end(), 0.0) / static_cast<double>(rtt.size());
    // Rounded down, so it stays below the size: 250 samples give index 247, a single one gives 0.
    const auto k = static_cast<std::size_t>(static_cast<double>(rtt.size()) * 0.99);
    std::nth_element(rtt.begin(), rtt.begin() + static_cast<std::ptrdiff_t>(k), rtt.end());
    p99 = rtt[k];
  }
  const double perPeerKb =
      clients > 0 ? static_cast<double>(r.server.idleRssKb - r.server.startRssKb) / clients : 0;
  std::printf("%-26s %6d/%-5d %12.0f %10.1f %10.1f %9.2f %10ld %9.1f %8llu %9.0f%%\n",
              r.name.c_str(), r.load.connected, clients, r.load.roundTrips / r.load.seconds, mean,
              p99, r.server.cpuSeconds, r.server.peakRssKb, perPeerKb,
              static_cast<unsigned long long>(r.load.resent),
              r.load.seconds > 0 ? 100.0 * r.load.busiestThreadCpu / r.load.seconds : 0.0);
}

// Our figures over another server's from the same run: round trips per second, and server CPU
// per round trip (0 where either side measured nothing).
struct Ratio {
  double trips = 0;
  double cpu = 0;
};

// Ours with 300,000 trips for 3 CPU seconds against 200,000 for 4, over equal times, gives trips
// 1.5 and cpu 0.5 (10 us against 20 us per trip): higher is better for the first, lower for the
// second.
Ratio Compare(const Row& ours, const Row& other) {
  const double a = ours.load.roundTrips / ours.load.seconds;
  const double b = other.load.roundTrips / other.load.seconds;
  Ratio r;
  // The comparison is also false for NaN, so an other side with no trips in no time yields 0.
  r.trips = b > 0 ? a / b : 0.0;
  r.cpu = (ours.load.roundTrips > 0 && other.load.roundTrips > 0 && other.server.cpuSeconds > 0)
              ? (ours.server.cpuSeconds / ours.load.roundTrips) /
                    (other.server.cpuSeconds / other.load.roundTrips)
              : 0.0;
  return r;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::Settings s;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf(
          "usage: %s [--clients 500] [--seconds 5] [--client-threads 4]\n"
          "Runs our transport, ENet and a bare UDP echo (no protocol, one thread, recvmmsg and\n"
          "sendmmsg) as servers, each under the same ping-pong load.\n",
          argv[0]);
      return 0;
    }
  }
  // Flags are read in pairs: an unknown key is skipped with its value, and a last key without a
  // value is ignored. A count that isn't a number becomes 0 in atoi and is then raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--clients") s.clients = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--seconds") s.seconds = std::atof(argv[i + 1]);
    if (key == "--client-threads") s.clientThreads = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf(
      "ping-pong over loopback: %d clients on %d load threads, one %zu-byte message in flight "
      "each, %.1f s per run\n\n",
      s.clients, std::clamp(s.clientThreads, 1, std::max(1, s.clients)), bench::kMessageSize,
      s.seconds);
  // The widths have to match those in Print; "connected" takes 12 for its 6 digits, slash and 5
  // digits.
  std::printf("%-26s %12s %12s %10s %10s %9s %10s %9s %8s %10s\n", "run", "connected", "trips/s",
              "mean us", "p99 us", "srv cpu s", "srv peakKB", "KB/peer", "resent", "load thr");
  bool allMet = true;
  for (auto mode : {bench::Mode::Unreliable, bench::Mode::Reliable}) {
    const char* m = mode == bench::Mode::Unreliable ? "Unreliable" : "ReliableOrdered";
    const auto ours = bench::RunOne(std::string("ours ") + m, bench::Server::Ours, mode, s);
    bench::Print(ours, s.clients);
    const auto enet = bench::RunOne(std::string("enet ") + m, bench::Server::Enet, mode, s);
    bench::Print(enet, s.clients);
    // The bare echo is run again for each mode so that each ratio compares runs taken close
    // together on a machine whose load moves.
    const auto raw = bench::RunOne(std::string("raw ") + m, bench::Server::Raw, mode, s);
    bench::Print(raw, s.clients);
    const auto [trips, cpu] = bench::Compare(ours, enet);
    const double perPeerKb =
        s.clients > 0
            ? static_cast<double>(ours.server.idleRssKb - ours.server.startRssKb) / s.clients
            : 0;
    // cpu > 0 is needed because Compare returns 0 when a side measured nothing, which would
    // otherwise pass as below 1.0.
    const bool met = trips >= 1.5 && cpu > 0 && cpu <= 1.0 && perPeerKb <= 2.0;
    allMet = allMet && met;
    std::printf("  ratio ours/enet %s: round trips %.2f, server cpu per trip %.2f\n", m, trips,
                cpu);
    // For information only: the bare echo has no part in the targets.
    const auto toRaw = bench::Compare(ours, raw);
    std::printf(
        "  ratio ours/raw %s: round trips %.2f, server cpu per trip %.2f (raw: a bare UDP echo "
        "on one thread, no protocol, the same for both methods)\n",
        m, toRaw.trips, toRaw.cpu);
    std::printf(
        "  target %s (round trips >= 1.5x ENet, server cpu per trip <= 1.0x ENet, <= 2 KiB per "
        "idle peer: %.1f KiB): %s\n\n",
        m, perPeerKb, met ? "met" : "MISSED");
  }
  std::printf("all targets %s\n", allMet ? "met" : "MISSED");
  // Missed targets show only in the printed text; the exit status is 0 either way.
  return 0;
}
