// The web host under connection churn: new connections that never send a
// request head, each from a loopback source address of its own, opened at a
// fixed rate and kept open until the server lets them go, while probes on new
// connections ask GET /ping and a signed-in GET /api/admin/settings. The host
// runs in a child process (optionally with a descriptor limit, as `ulimit -n`
// sets it); prints how many probes were answered and whether the target is met.
//
// Usage: http_churn [--rate N] [--descriptors N] [--warmup S] [--seconds S]
//                   [--probes N] [--probe-timeout-ms N]
// --rate: new headless connections a second (default 1000); --descriptors:
// the server's descriptor limit, 0 for the inherited one; the probes (N of
// each kind) are spread over --seconds after --warmup seconds of churn alone.
// Target: at least 99 % of each kind answered 200, 95 % with a descriptor limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "BenchWebHost.h"
#include "web/WebComposition.h"
#include "web/host/WebHostedService.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A forked child runs the web host while the parent loads it, so a descriptor limit applies to the
// host without restricting the load generator. ServerChild starts that child and reads its port
// and session cookie through a pipe; closing a second pipe later tells it to stop. Churn then
// opens silent connections from a thread of its own, while Run starts one thread per probe and
// collects the outcomes in two Tally objects. The fork has to come before these threads exist, and
// the probes are joined before the churn ends, so they are measured under load to the last.
struct Settings {
  int rate = 1000;
  int descriptors = 0;
  int warmupSeconds = 5;
  int seconds = 10;
  int probes = 80;
  int probeTimeoutMs = 5000;
};

// Reads the arguments as key and value pairs, two at a time; options not given keep their
// defaults, and a repeated option takes its last value. An unknown key or a value that std::stoi
// cannot read throws, which main turns into a message and exit status 1.
Settings ParseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (key == "--rate") {
      s.rate = value;
    } else if (key == "--descriptors") {
      s.descriptors = value;
    } else if (key == "--warmup") {
      s.warmupSeconds = value;
    } else if (key == "--seconds") {
      s.seconds = value;
    } else if (key == "--probes") {
      s.probes = value;
    } else if (key == "--probe-timeout-ms") {
      s.probeTimeoutMs = value;
    } else {
      throw std::invalid_argument("unknown option " + key);
    }
  }
  // Run divides by the number of probes to space them out, so at least one is required. A rate of
  // 0 passes and gives a run without churn, and a warm-up of 0 starts the probes at once.
  if (s.rate < 0 || s.probes < 1 || s.seconds < 1 || s.warmupSeconds < 0)
    throw std::invalid_argument("rate, probes and seconds must be positive");
  return s;
}

// A write may take just part of the text, so the loop continues from the first unwritten byte.
// False means an error or a write that made no progress; part of the text may have gone out by
// then.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The web host in a child process: it reports "port cookie\n" on `report`,
// then serves until `hold` is closed by the parent.
[[noreturn]] void RunServerChild(const Settings& s, int report, int hold) {
  // Set before the host opens anything, so its files and sockets all count against the limit. Soft
  // and hard limit get the same value. On failure the child exits without reporting, and the
  // parent sees the end of the pipe instead of a port.
  if (s.descriptors > 0) {
    const rlimit limit{static_cast<rlim_t>(s.descriptors), static_cast<rlim_t>(s.descriptors)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
  }
  int code = 0;
  // The host and its folder live inside this block so that their destructors run before _exit,
  // which would skip them. _exit also keeps the child from running exit handlers and flushing
  // stdio buffers inherited from the parent.
  try {
    const bench_http::TempFolder folder("http-churn");
    const int log = ::open((folder.Path() / "server.log").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Sends the host's output to the log, away from the benchmark's own figures. If the log cannot
    // be opened, the output stays on the inherited descriptors.
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
    }
    web::host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    options.ConnectionString = web::host::DefaultConnectionString(folder.Path());
    web::host::WebHostedService host(options, web::host::RelayServices{}, folder.Path(),
                                     web::MakeWebStartSteps());
    host.StartAsync({});
    const auto cookie = bench_http::SessionCookie(host, options.ConnectionString);
    // Reported once the host is started and the session cookie exists, so the parent can probe as
    // soon as it has read the line.
    WriteAll(report, fmt::format("{} {}\n", host.Port(), cookie));
    ::close(report);
    char byte = 0;
    // Blocks until the read gives 0, which happens when the last write end of the pipe is closed.
    // That also covers a parent that dies, since the kernel then closes its end. Bytes that do
    // arrive are ignored.
    while (::read(hold, &byte, 1) > 0) {
    }
    host.StopAsync({});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    code = 1;
  }
  ::_exit(code);
}

// Owns the server process from fork to waitpid. Construction blocks until the child has reported
// or has ended, so a constructed object has a port to connect to. Copying is deleted because two
// owners would close the same pipe and wait for the same process.
class ServerChild {
 public:
  explicit ServerChild(const Settings& s) {
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Each side closes the pipe ends it does not use, and the end of file depends on it: a child
    // holding hold[1] would never see its own stop signal, and a parent holding report[1] would
    // wait forever for a child that died early.
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      RunServerChild(s, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(report[0]);
    // Splits the report at its first space: "8080 name=value" gives port 8080 and cookie
    // "name=value". A child that failed before reporting leaves an empty line without a space,
    // which ends up as the exception.
    const auto space = line.find(' ');
    if (space == std::string::npos) throw std::runtime_error("the server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(0, space)));
    cookie_ = line.substr(space + 1);
  }
  // The pipe must be closed before the wait: the child stops on that close, so the opposite order
  // would block both processes for good.
  ~ServerChild() {
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& Cookie() const { return cookie_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

// Takes the address and port in host byte order and converts both, so callers can compose
// addresses with plain shifts. Port 0 in a bind lets the kernel choose one.
sockaddr_in Loopback(std::uint32_t hostOrderAddress, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  return address;
}

// Opens `rate` headless connections a second, each from 127.a.b.c of its own
// (a from 10 on), and closes each one once the server has let it go.
class Churn {
 public:
  // The thread starts last, when the epoll descriptor it uses is known to be valid and the other
  // members are initialised.
  Churn(std::uint16_t port, int rate) : port_(port), rate_(rate) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    thread_ = std::thread([this] { Run(); });
  }
  ~Churn() {
    // The thread notices the flag after its current round, whose wait is at most about a
    // millisecond. Only after the join may this thread touch open_, which has no lock; the
    // connections still held are then closed here.
    stop_ = true;
    thread_.join();
    for (const int fd : open_) ::close(fd);
    ::close(epoll_);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  std::size_t Opened() const { return opened_; }
  std::size_t LetGo() const { return letGo_; }
  std::size_t Failed() const { return failed_; }
  std::size_t Held() const { return held_; }

 private:
  void Run() {
    const auto start = Clock::now();
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // The number due comes from the total time elapsed, not from the last round, so a late round
      // catches up and the average rate holds. At 1000 a second, 0.25 s after the start 250 are
      // due; with 240 attempted, ten more are opened. Failed attempts count too, otherwise a
      // lasting failure would keep the inner loop running without end.
      const auto due = static_cast<std::size_t>(elapsed * rate_);
      while (opened_ + failed_ < due) OpenOne();
      // The 1 ms timeout paces the loop: it returns early when connections have events, and
      // otherwise soon enough to open the next ones.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
      // These connections never send anything, so any event is taken as the server ending them, be
      // it a close, a reset or an error reply. Closing the descriptor also removes it from the
      // epoll set. New ones are opened between batches, so a number closed here cannot return in
      // the same batch as another churn connection.
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        ::close(fd);
        open_.erase(fd);
        ++letGo_;
        --held_;
      }
    }
  }

  void OpenOne() {
    const std::uint32_t index = next_++;
    const std::uint32_t source = (127u << 24) | ((10u + (index >> 16)) << 16) | (index & 0xffffu);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto from = Loopback(source, 0);
    const auto to = Loopback(INADDR_LOOPBACK, port_);
    // The checks stop at the first failure, so errno is read just after connect has failed.
    // EINPROGRESS is the normal answer of a non-blocking connect and counts as opened; the
    // handshake completes in the background.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      if (fd >= 0) ::close(fd);
      ++failed_;
      return;
    }
    epoll_event event{};
    // EPOLLRDHUP reports the server closing its sending side. Errors and full hang-ups are
    // reported without being requested.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    open_.insert(fd);
    ++opened_;
    ++held_;
  }

  const std::uint16_t port_;
  const int rate_;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  // Advances on failed attempts as well, so an address that failed is not tried again.
  std::uint32_t next_ = 0;
  std::unordered_set<int> open_;  // the churn thread's, until it is joined
  // Written by the churn thread and read by the main thread while churn is still running, hence
  // atomic. Between updates, opened_ equals letGo_ plus held_; the counters are read one by one,
  // so printed figures can differ slightly from that.
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> letGo_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> held_{0};
  std::thread thread_;
};

struct ProbeResult {
  bool answered = false;
  std::string failure;  // why not, when not
  double milliseconds = 0;
};

// One request on a new connection from 127.0.0.1; answered means 200 within the timeout.
ProbeResult Probe(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  const auto deadline = start + wait;
  // Time left for the next poll, never below 0, because poll takes a negative timeout as waiting
  // without limit. Connecting, sending and receiving all draw on the same deadline.
  const auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  ProbeResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const auto to = Loopback(INADDR_LOOPBACK, port);
  if (fd < 0) return {false, "no socket", 0};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return {false, "connect refused", 0};
  }
  // The socket becomes writable when the connection is made, and poll also returns when it fails.
  // A failure at this stage shows up in the first send, which ends the loop with nothing received.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left()) <= 0) {
    ::close(fd);
    return {false, "timeout", 0};
  }
  std::size_t sent = 0;
  std::string received;
  char buffer[4096];
  while (left() > 0) {
    if (sent < request.size()) {
      // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it
      // SIGPIPE would end the whole benchmark. EAGAIN just means the send buffer is full, and the
      // rest follows after the next poll.
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    p = {fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    // A timeout or interrupted poll goes back to the loop condition, which decides whether time is
    // left.
    if (::poll(&p, 1, left()) <= 0) continue;
    if (sent < request.size()) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    // The end of the response head is enough, since just the status matters; the measured time
    // therefore excludes any part of the body still to come.
    if (received.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Judged by the start of the status line; for "HTTP/1.1 503" the three characters from position
  // 9 give "answered 503". With nothing received, remaining time means the loop ended early on a
  // close or error, and no remaining time means a timeout.
  if (received.rfind("HTTP/1.1 200", 0) == 0) {
    result.answered = true;
  } else if (!received.empty()) {
    result.failure = "answered " + received.substr(9, 3);
  } else {
    result.failure = left() > 0 ? "closed unanswered" : "timeout";
  }
  return result;
}

struct Tally {
  std::mutex mutex;  // guards the members below
  int answered = 0;
  std::vector<double> milliseconds;
  std::vector<std::string> failures;

  // Called from the probe threads at once. Times are kept for answered probes alone, so the
  // percentiles leave out failures, whose number is shown beside them.
  void Add(const ProbeResult& r) {
    std::lock_guard lock(mutex);
    if (r.answered) {
      ++answered;
      milliseconds.push_back(r.milliseconds);
    } else {
      failures.push_back(r.failure);
    }
  }
  std::string Summary() {
    std::lock_guard lock(mutex);
    std::sort(milliseconds.begin(), milliseconds.end());
    // Picks the sample at index q times the count, capped at the last. With 80 samples p50 is
    // index 40, and p99 is 79.2, cut to 79, the slowest one. Needs the sorted order made above;
    // without samples it gives 0.
    const auto at = [&](double q) {
      return milliseconds.empty()
                 ? 0.0
                 : milliseconds[std::min(milliseconds.size() - 1,
                                         static_cast<std::size_t>(q * milliseconds.size()))];
    };
    std::sort(failures.begin(), failures.end());
    std::string reasons;
    // Sorting has put equal reasons next to each other, so each run is counted in one pass: two
    // timeouts and one 503 become "answered 503 x1, timeout x2".
    for (std::size_t i = 0; i < failures.size();) {
      std::size_t j = i;
      while (j < failures.size() && failures[j] == failures[i]) ++j;
      reasons += fmt::format("{}{} x{}", reasons.empty() ? "" : ", ", failures[i], j - i);
      i = j;
    }
    return fmt::format("{:4} answered, {:3} failed; p50 {:7.1f} ms, p99 {:7.1f} ms  {}", answered,
                       failures.size(), at(0.5), at(0.99), reasons);
  }
};

int Run(const Settings& s) {
  // Raises the soft limit as far as the hard one allows, since this process holds a socket for
  // each connection the server keeps; the default run opens about 15000 in 15 s. Done before the
  // fork, so a server without a limit of its own inherits the raised one.
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  const ServerChild server(s);
  const auto port = server.Port();
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string admin =
      "GET /api/admin/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + server.Cookie() +
      "\r\nConnection: close\r\n\r\n";
  const std::chrono::milliseconds timeout(s.probeTimeoutMs);
  // Shows whether the signed-in request works without load, so that later failures can be told
  // from a bad session. The outcome is printed and does not stop the run.
  const auto before = Probe(port, admin, timeout);
  std::printf(
      "web host on port %u, descriptor limit %s; a signed-in GET /api/admin/settings "
      "before the churn: %s\n",
      port, s.descriptors > 0 ? std::to_string(s.descriptors).c_str() : "inherited",
      before.answered ? "200" : before.failure.c_str());
  std::printf(
      "churn: %d new headless connections a second; %d s alone, then %d probes of each "
      "kind over %d s (timeout %d ms)\n",
      s.rate, s.warmupSeconds, s.probes, s.seconds, s.probeTimeoutMs);
  std::fflush(stdout);

  Tally pings;
  Tally reads;
  {
    Churn churn(port, s.rate);
    std::this_thread::sleep_for(std::chrono::seconds(s.warmupSeconds));
    std::vector<std::thread> probes;
    const auto start = Clock::now();
    // Both kinds share one schedule and alternate: 80 probes of each in 10 s make 160 starts, 62.5
    // ms apart, so each kind starts every 125 ms. Waiting for absolute times keeps delays from
    // adding up.
    const auto interval = std::chrono::duration<double>(s.seconds) / (2.0 * s.probes);
    for (int i = 0; i < 2 * s.probes; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(interval * i));
      const bool isPing = i % 2 == 0;
      // A thread per probe lets the next one start on time while earlier ones still wait for an
      // answer. isPing is copied because it ends with the iteration; what is captured by reference
      // outlives the join below.
      probes.emplace_back([&, isPing] {
        (isPing ? pings : reads).Add(Probe(port, isPing ? ping : admin, timeout));
      });
    }
    for (auto& t : probes) t.join();
    std::printf(
        "headless connections: %zu opened, %zu let go by the server, %zu held at the "
        "end, %zu not opened\n",
        churn.Opened(), churn.LetGo(), churn.Held(), churn.Failed());
  }
  const std::string pingLine = pings.Summary();
  const std::string readLine = reads.Summary();
  std::printf("GET /ping                  %s\n", pingLine.c_str());
  std::printf("GET /api/admin/settings    %s\n", readLine.c_str());
  const double target = s.descriptors > 0 ? 0.95 : 0.99;
  // The threads are joined, so the counts can be read without the mutex. With 80 probes, 99 % is
  // 79.2 and thus needs all 80, while 95 % is 76 and allows four failures.
  const bool met = pings.answered >= target * s.probes && reads.answered >= target * s.probes;
  std::printf("Target: at least %.0f %% of each kind answered: %s\n", target * 100,
              met ? "met" : "NOT met");
  return 0;
}

}  // namespace

// Exceptions give exit status 1. A missed target is reported in the output alone and still gives
// 0.
int main(int argc, char** argv) {
  try {
    return Run(ParseArguments(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_churn: %s\n", e.what());
    return 1;
  }
}
