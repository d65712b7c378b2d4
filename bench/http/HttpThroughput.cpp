// Requests per second of the web host's GET /ping and of an authenticated
// JSON route (GET /api/admin/status with a session cookie), side by side with
// nginx serving a static 4-byte file on another loopback port, all measured by
// wrk in one run. Prints the figures, the ratio to nginx and the web host's CPU
// time per request (steadier than the rate when the machine is loaded).
//
// Usage: http_throughput [--duration S] [--connections N] [--wrk-threads N]
//                        [--wrk PATH] [--nginx PATH]
// nginx gets as many worker processes as the web host has threads.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchWebHost.h"
#include "platform/http/HttpClient.h"
#include "web/WebComposition.h"
#include "web/host/WebHostedService.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the web host inside this process and nginx as a child, then lets wrk load nginx, /ping and
// the status route one after the other. Sharing the process with the host is what makes its CPU
// time measurable: RunWrk compares the process's own usage before and after each run, which leaves
// out the nginx and wrk children. Child handles both external programs, with their output in files
// that are read for results or error messages. Run needs both servers answering before the first
// measurement, and the nginx figure is the reference for the printed ratios and targets.
constexpr std::chrono::seconds kStartDeadline{10};

struct Settings {
  int durationSeconds = 10;
  int connections = 64;
  int wrkThreads = 2;
  // Fixed by the web host's own constant and not an option; StartNginx passes it on as
  // worker_processes so both servers have equal numbers.
  const int serverThreads = static_cast<int>(web::host::kWebHostThreads);
  // Started with execv, which does not search PATH, so a bare program name would be looked up in
  // the current directory.
  std::string wrk = "/usr/bin/wrk";
  std::string nginx = "/usr/sbin/nginx";
};

// Takes key and value pairs, leaving the defaults where no option is given. Numbers go through
// std::stoi, which throws on text that does not start with one; main reports that and an unknown
// key alike.
Settings ParseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--duration") {
      s.durationSeconds = std::stoi(value);
    } else if (key == "--connections") {
      s.connections = std::stoi(value);
    } else if (key == "--wrk-threads") {
      s.wrkThreads = std::stoi(value);
    } else if (key == "--wrk") {
      s.wrk = value;
    } else if (key == "--nginx") {
      s.nginx = value;
    } else {
      throw std::invalid_argument("unknown option " + key);
    }
  }
  return s;
}

// The zeroed port in the bind makes the kernel pick an unused one, and getsockname tells which.
// The socket is closed before returning because nginx has to bind the same port itself.
std::uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A child process with its output sent to a file; killed and reaped at the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    // execv needs writable char pointers and a null at the end, so they point into a copy of the
    // strings. All of this is built before the fork: the web host's threads are running, and a
    // child forked from a threaded process should do little more than system calls before exec, as
    // another thread may have held the allocator's lock.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC closes this descriptor on exec, but the copies made by dup2 do not carry the flag,
    // so the program keeps its standard output and error in the file. If exec fails, the child
    // ends with status 127.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + output.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Child() { Stop(SIGTERM); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once it has ended by itself.
  int Wait() {
    // The value returned is the raw one from waitpid, to be taken apart with WIFEXITED and
    // WEXITSTATUS.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so a later Stop or the destructor does nothing. The system may
    // give the old number to another process, which must not be signalled.
    pid_ = -1;
    return status;
  }
  void Stop(int signal) {
    // Besides making a second call harmless, this keeps -1 away from kill, where it would mean
    // every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    Wait();
  }

 private:
  pid_t pid_ = -1;
};

// A file that cannot be opened gives an empty string, so an error message can be put together even
// when a log was never created.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the address answers 200 with the expected body.
void WaitUntilServing(const std::string& url, const std::string& body) {
  platform::http::HttpClientOptions options;
  options.timeout = 1s;
  const platform::http::HttpClient client(options);
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      const auto reply = client.Get(url);
      // A refused connection is normal while the server is starting, so client errors just lead to
      // the next attempt, as does a different reply.
      if (reply.status == 200 && reply.body == body) return;
    } catch (const platform::http::HttpClientError&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(url + " did not answer in time");
}

// nginx with its whole state in `folder`, serving `root` on `port`.
std::unique_ptr<Child> StartNginx(const Settings& s, const fs::path& folder, std::uint16_t port) {
  const auto root = folder / "html";
  fs::create_directories(root);
  fs::create_directories(folder / "logs");
  // The temporary streams are destroyed at the end of their statements, which flushes and closes
  // the files before nginx reads them.
  std::ofstream(root / "ping.txt") << "pong";
  // Doubled braces are fmt's way of writing a single one. The temp paths keep nginx from using its
  // built-in directories, which may not be writable, and the high keepalive_requests keeps it from
  // closing wrk's connections again and again during the run.
  std::ofstream(folder / "nginx.conf") << fmt::format(
      "worker_processes {};\n"
      "pid {}/nginx.pid;\n"
      "error_log {}/logs/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  client_body_temp_path {}/body;\n"
      "  proxy_temp_path {}/proxy;\n"
      "  fastcgi_temp_path {}/fastcgi;\n"
      "  uwsgi_temp_path {}/uwsgi;\n"
      "  scgi_temp_path {}/scgi;\n"
      "  keepalive_requests 1000000;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{};\n"
      "    root {};\n"
      "    default_type text/plain;\n"
      "  }}\n"
      "}}\n",
      s.serverThreads, folder.string(), folder.string(), folder.string(), folder.string(),
      folder.string(), folder.string(), folder.string(), port, root.string());
  // With "daemon off;" nginx stays in the foreground, so the process started here is its master
  // and the signal from Child reaches it. As a daemon it would detach and outlive the benchmark.
  auto child = std::make_unique<Child>(
      std::vector<std::string>{s.nginx, "-p", folder.string(), "-c",
                               (folder / "nginx.conf").string(), "-g", "daemon off;"},
      folder / "nginx.out");
  try {
    WaitUntilServing(fmt::format("http://127.0.0.1:{}/ping.txt", port), "pong");
  } catch (const std::runtime_error& e) {
    // Adds what nginx wrote, since a bad configuration or a failed exec is otherwise seen just as
    // a missing answer. The exception destroys child, which stops nginx if it is still running.
    throw std::runtime_error(std::string(e.what()) + "; nginx said:\n" +
                             ReadFile(folder / "nginx.out") +
                             ReadFile(folder / "logs" / "error.log"));
  }
  return child;
}

// Figures stay 0 and texts empty where wrk's output has no matching line.
struct WrkResult {
  double requestsPerSecond = 0;
  // CPU time this process (the web host) spent per request answered; nginx's
  // run counts none here. Steadier than the rate on a loaded machine.
  double cpuMicrosecondsPerRequest = 0;
  std::string latency;  // wrk's average latency text
  std::string errors;   // non-2xx and socket errors, as wrk reports them
};

// User and system time of every thread of this process so far.
double ProcessCpuSeconds() {
  // RUSAGE_SELF leaves out child processes, so neither wrk nor nginx adds to the figure.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs wrk to its end and reads the figures from its text output. With the defaults the arguments
// are -t2 -c64 -d10s and the URL, preceded by -H and the header if there is one.
WrkResult RunWrk(const Settings& s, const fs::path& folder, const std::string& url,
                 const std::optional<std::string>& header) {
  std::vector<std::string> args{s.wrk, "-t" + std::to_string(s.wrkThreads),
                                "-c" + std::to_string(s.connections),
                                "-d" + std::to_string(s.durationSeconds) + "s"};
  if (header) {
    args.push_back("-H");
    args.push_back(*header);
  }
  args.push_back(url);
  const auto output = folder / "wrk.out";
  // Both readings enclose just the start of wrk and the wait for it, so reading and parsing its
  // output is not charged to the web host.
  const double cpuBefore = ProcessCpuSeconds();
  Child wrk(args, output);
  const int status = wrk.Wait();
  const double cpuSpent = ProcessCpuSeconds() - cpuBefore;
  const std::string text = ReadFile(output);
  // Covers a wrk that was killed by a signal, one that reported an error and one that could not be
  // executed, which shows as status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("wrk failed:\n" + text);
  WrkResult result;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    result.requestsPerSecond = std::stod(m[1].str());
  if (std::regex_search(text, m, std::regex(R"(Latency\s+(\S+))"))) result.latency = m[1].str();
  // Divides the CPU time by wrk's total count: 9 s spent on "450000 requests in" gives 20
  // microseconds each. The check for more than 0 avoids a division by zero when nothing was
  // answered.
  if (std::regex_search(text, m, std::regex(R"((\d+) requests in)")) && std::stod(m[1].str()) > 0) {
    const double requests = std::stod(m[1].str());
    result.cpuMicrosecondsPerRequest = cpuSpent * 1e6 / requests;
  }
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
    result.errors += "non-2xx " + m[1].str() + " ";
  if (std::regex_search(text, m, std::regex(R"(Socket errors: ([^\n]+))")))
    result.errors += "socket errors: " + m[1].str();
  return result;
}

// The ratio column is the row's rate over the nginx rate, so nginx's own row shows 1.00, and 90000
// against 150000 shows 0.60. Without a reference rate it prints 0.
void PrintRow(const char* name, const WrkResult& r, double reference) {
  std::printf("%-34s %12.0f %10s %8.2f %10.1f  %s\n", name, r.requestsPerSecond, r.latency.c_str(),
              reference > 0 ? r.requestsPerSecond / reference : 0.0, r.cpuMicrosecondsPerRequest,
              r.errors.c_str());
}

int Run(const Settings& s) {
  const bench_http::TempFolder temp("http-throughput");
  const auto& folder = temp.Path();

  web::host::WebOptions options;
  options.ListenAddress = "127.0.0.1";
  options.ConnectionString = web::host::DefaultConnectionString(folder);
  web::host::WebHostedService host(options, web::host::RelayServices{}, folder,
                                   web::MakeWebStartSteps());
  host.StartAsync({});
  const auto ours = host.Port();
  const auto cookie = bench_http::SessionCookie(host, options.ConnectionString);
  const auto status = fmt::format("http://127.0.0.1:{}/api/admin/status", ours);
  platform::http::Headers cookieHeader;
  cookieHeader.Set("Cookie", cookie);
  // One signed-in request before the load; its status and body are printed below, so the reader
  // can see what the JSON row measured.
  const auto probe = platform::http::HttpClient().Get(status, cookieHeader);

  // Run as root, nginx's workers drop to an unprivileged user, who must be able to read its files.
  const bench_http::TempFolder nginxTemp("http-throughput-nginx");
  const auto& nginxFolder = nginxTemp.Path();
  fs::permissions(nginxFolder, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const auto nginxPort = FreeTcpPort();
  // Declared after its folder and therefore destroyed first, so nginx has ended before the folder
  // object goes away.
  const auto nginx = StartNginx(s, nginxFolder, nginxPort);

  std::printf("wrk: %d threads, %d connections, %d s per run; web host and nginx: %d threads\n",
              s.wrkThreads, s.connections, s.durationSeconds, s.serverThreads);
  std::printf("GET /api/admin/status with the session answers %d: %s\n\n", probe.status,
              probe.body.c_str());
  // The three runs follow one another, so the servers do not compete for the processor. wrk.out is
  // overwritten by each run, which is possible because RunWrk has read it before returning.
  const auto reference =
      RunWrk(s, folder, fmt::format("http://127.0.0.1:{}/ping.txt", nginxPort), std::nullopt);
  const auto ping = RunWrk(s, folder, fmt::format("http://127.0.0.1:{}/ping", ours), std::nullopt);
  const auto json = RunWrk(s, folder, status, "Cookie: " + cookie);

  std::printf("%-34s %12s %10s %8s %10s\n", "", "requests/s", "latency", "x nginx", "CPU us/req");
  PrintRow("nginx GET /ping.txt (4 bytes)", reference, reference.requestsPerSecond);
  PrintRow("web host GET /ping", ping, reference.requestsPerSecond);
  PrintRow("web host GET /api/admin/status", json, reference.requestsPerSecond);
  std::printf("\nTarget: GET /ping at least 0.5 x nginx: %s\n",
              ping.requestsPerSecond >= 0.5 * reference.requestsPerSecond ? "met" : "NOT met");
  // Both conditions must hold: with nginx at 100000 requests a second, /ping needs 80000 and the
  // status route 60000. The line above applies a lower mark of 50000 to /ping alone.
  const bool fastEnough = ping.requestsPerSecond >= 0.8 * reference.requestsPerSecond &&
                          json.requestsPerSecond >= 0.6 * reference.requestsPerSecond;
  std::printf(
      "Target: GET /ping at least 0.8 x nginx, the signed-in status route at least 0.6 x: %s\n",
      fastEnough ? "met" : "NOT met");
  host.StopAsync({});
  return 0;
}

}  // namespace

// A failure such as a missing program or a server that never answers gives exit status 1; missed
// targets are just printed and leave it at 0.
int main(int argc, char** argv) {
  try {
    return Run(ParseArguments(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_throughput: %s\n", e.what());
    return 1;
  }
}
