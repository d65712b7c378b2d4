/*
 * Listens on the configured endpoints and turns accepted sockets into sessions, or into a short
 * busy answer when the connection limits refuse them. Start builds the limits, the ready-made busy
 * answer, the acceptors and the handler pools before an I/O thread runs, so accept handlers and
 * sessions find the shared state complete. Each accept handler passes its socket through Admit and
 * then re-arms its acceptor. Stop works in a fixed order: stop token, acceptors, pools, wake gate,
 * I/O threads, and last the context the sessions are parked in.
 */
#include "platform/http/HttpServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/HttpServerImpl.h"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A dual-stack listener reports IPv4 clients as mapped IPv6 addresses. Unwrapping them gives a
// client the same text, and so the same source key, whichever endpoint it came through.
std::string AddressText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Failures that last until descriptors or memory are freed: accepting again at
// once would fail again at once.
bool IsExhaustion(const boost::system::error_code& ec) {
  // The constants below are errno values and mean nothing in another category, so the category is
  // checked before the number.
  if (ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

Response MakeBusyResponse(const HttpServerOptions& options) {
  Response response = Response::Status(503);
  if (options.busyResponse) {
    try {
      response = options.busyResponse();
    } catch (const std::exception&) {
      response = Response::Status(503);
    }
  }
  // DressBusy dereferences this header without a check, so the stored busy response must carry
  // one; a value set by the callback is kept.
  if (!response.headers.Get("Retry-After")) {
    response.headers.Set("Retry-After", std::to_string(kBusyRetryAfter.count()));
  }
  return response;
}

}  // namespace

void HttpServer::Impl::NoteAcceptFailure(const std::string& error) {
  std::size_t repeats = 0;
  {
    std::lock_guard lock(acceptLogMutex);
    const auto now = std::chrono::steady_clock::now();
    // The epoch value means that nothing was logged yet, so the first failure is reported at once.
    // If five more follow within the interval they are only counted, and the next one after it is
    // logged with 5 repeats.
    if (lastAcceptLog != std::chrono::steady_clock::time_point{} &&
        now - lastAcceptLog < kAcceptErrorLogInterval) {
      ++acceptFailuresSinceLog;
      return;
    }
    lastAcceptLog = now;
    // Read and zeroed in one step under the lock; the log line itself is written after the lock is
    // released.
    repeats = std::exchange(acceptFailuresSinceLog, 0);
  }
  log.Warning("Accepting a connection failed: {Error} ({Repeats} more since the last report)",
              error, repeats);
}

bool HttpServer::Impl::Admit(const std::string& address, const std::string& source) {
  using Admission = ConnectionLimits::Admission;
  const auto now = std::chrono::steady_clock::now();
  auto admission = limits->AdmitSource(source);
  // Only the total cap leads to displacement here. A source at its own cap is refused without
  // costing another connection its place.
  if (admission == Admission::AtTotalCap &&
      headless->DisplaceAtCap(now, options.displaceStartedHeadAtCapAfter,
                              options.displaceHeadlessAtCapAfter)) {
    // The displaced connection closes on its own thread; the newcomer takes
    // its place now, or another newcomer would.
    const std::size_t inFlight =
        std::max<std::size_t>(1, limits->MaxTotal() * kDisplacedInFlightPer64 / 64);
    // The displaced connection stays counted until its session is destroyed, so a plain retry
    // could meet the same cap; hence the allowance. It is at least 1 because the integer division
    // can give 0: a cap of 10 at 4 per 64 is 40 / 64 = 0.
    admission = limits->AdmitSource(source, inFlight);
  } else if (admission == Admission::Admitted && limits->Busy()) {
    // Before the newcomer is listed itself, so that it never displaces itself.
    headless->DisplaceOldest(now, options.displaceHeadlessAfter);
  }
  // This looks at the outcome of the second try as well: a newcomer may be refused even after a
  // displacement.
  if (admission == Admission::AtTotalCap) {
    LogBusy(totalCapLog, "Refused a connection from {Address}: {Connections} connections are open",
            address, limits->Open());
  } else if (admission == Admission::AtSourceCap) {
    LogBusy(sourceCapLog,
            "Refused a connection from {Address}: its source holds {Connections} connections",
            address, options.maxConnectionsPerAddress);
  }
  return admission == Admission::Admitted;
}

void HttpServer::Impl::DressBusy(Response& response) const {
  const Response& busy = BusyResponse();
  if (!response.headers.Get("Retry-After")) {
    response.headers.Set("Retry-After", std::string(*busy.headers.Get("Retry-After")));
  }
  // A file or a pushed body counts as a body too. Content-Type is replaced only together with the
  // body, so that it describes the text actually sent.
  if (response.body.empty() && !response.file && !response.push) {
    response.body = busy.body;
    if (const auto type = busy.headers.Get("Content-Type")) {
      response.headers.Set("Content-Type", std::string(*type));
    }
  }
}

void HttpServer::Impl::RefuseConnection(tcp::socket& socket) const {
  const int fd = socket.native_handle();
  // A small answer into an empty send buffer: it never has to wait.
  (void)::send(fd, busyAnswer.data(), busyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // What the client already sent is taken, so that the close is an orderly
  // end the client reads after the answer rather than a reset that may drop it.
  std::array<char, 4096> sink{};
  // The loop ends when nothing is waiting, at the end of the input or on an error. The bound stops
  // a client that keeps sending from holding the thread; the last read may pass it by up to 4095
  // bytes.
  for (std::size_t taken = 0; taken < kMaxRequestHeaderBytes;) {
    const auto n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Keeps one accept pending per acceptor: the handler deals with one socket and calls this again.
// Each new socket gets its own strand, so handlers of one connection do not overlap although
// several threads run the context.
void HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(
      net::make_strand(*ioc), [this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
          // Closing the acceptor in Stop ends the pending accept this way, and the chain must not
          // be re-armed then.
          if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
          NoteAcceptFailure(ec.message());
          if (IsExhaustion(ec)) {
            // Rest instead of spinning on a failure that repeats until a
            // connection ends; pending clients wait in the listen backlog.
            auto pause = std::make_shared<net::steady_timer>(acceptor.get_executor(), kAcceptPause);
            // The handler holds the timer, which would otherwise be destroyed on return and cancel
            // its wait. It re-arms the acceptor itself, so the return below must skip the usual
            // Accept or two chains would run.
            pause->async_wait([this, &acceptor, pause](const boost::system::error_code& wec) {
              if (!wec && acceptor.is_open()) Accept(acceptor);
            });
            return;
          }
        } else {
          boost::system::error_code rec;
          const auto remote = socket.remote_endpoint(rec);
          std::string address = rec ? std::string() : AddressText(remote);
          std::string source = SourceKey(address);
          // The stop token is tested first, so a connection arriving during shutdown is never
          // counted; RefuseConnection gives nothing back to the limits.
          if (stopping.stop_requested() || !Admit(address, source)) {
            RefuseConnection(socket);
          } else {
            StartSession(std::move(socket), *this, std::move(address), std::move(source));
          }
        }
        if (acceptor.is_open()) Accept(acceptor);
      });
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler, Planner planner)
    : impl_(std::make_unique<Impl>()) {
  if (!handler) throw std::invalid_argument("HTTP server needs a handler");
  if (options.endpoints.empty())
    throw std::invalid_argument("HTTP server needs at least one endpoint");
  // With no thread at all nothing would run the I/O context, and accepts would never complete.
  if (options.threads == 0) options.threads = 1;
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->planner = std::move(planner);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  auto& s = *impl_;
  if (s.started) throw std::logic_error("HTTP server already started");
  std::size_t descriptors = 0;
  const std::size_t cap = ConnectionCapForDescriptors(s.options.maxConnections, &descriptors);
  if (cap < s.options.maxConnections) {
    // A Warning, so that it reaches the console: the host's open-file limit, not ours, caps the
    // connections, and only the host can raise it.
    s.log.Warning("At most {Connections} connections: the process may open {Descriptors} files",
                  cap, descriptors);
  }
  // Needed before the first Accept, since Admit uses both objects without a null check.
  s.limits = std::make_unique<ConnectionLimits>(cap, s.options.maxConnectionsPerAddress,
                                                kBusyConnectionsPercent);
  s.headless = std::make_unique<HeadlessConnections>(s.options.maxIncompleteHeadsPerAddress);
  {
    s.busy = MakeBusyResponse(s.options);
    const Response& busy = s.busy;
    // The 11 stands for HTTP/1.1. prepare_payload derives Content-Length from the body, so it has
    // to follow the body's assignment.
    bhttp::response<bhttp::string_body> message(static_cast<bhttp::status>(busy.status), 11);
    for (const auto& [name, value] : busy.headers.Fields()) message.insert(name, value);
    message.keep_alive(false);
    message.body() = busy.body;
    message.prepare_payload();
    std::ostringstream bytes;
    bytes << message;
    s.busyAnswer = bytes.str();
  }
  std::uint16_t sharedPort = 0;
  for (const auto& ep : s.options.endpoints) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(ep.address, ec);
    if (ec) throw std::runtime_error(fmt::format("'{}' is not an IP address", ep.address));
    // Port 0 takes the port of the first endpoint. With ports 0 and 0, if the system gives the
    // first 49152, the second asks for 49152 too; with 8080 and 0, both use 8080.
    const std::uint16_t port = ep.port != 0 ? ep.port : sharedPort;
    const tcp::endpoint endpoint(address, port);
    // Each acceptor on a strand of its own: its accept handler and the close
    // in Stop() never run at once on two I/O threads.
    auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*s.ioc));
    // Each step runs only while `ec` is clear, so the error reported is that of the first failing
    // step. Both options must be set before bind to take effect.
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(!ep.dualStack), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Destroying the acceptors closes those that earlier rounds of the loop had bound.
      s.acceptors.clear();
      s.bound.clear();
      throw std::runtime_error(
          fmt::format("cannot listen on {}:{}: {}", ep.address, port, ec.message()));
    }
    const auto local = acceptor->local_endpoint();
    if (sharedPort == 0) sharedPort = local.port();
    s.bound.push_back({ep.address, local.port(), ep.dualStack});
    s.acceptors.push_back(std::move(acceptor));
  }
  s.waitingHandlers = std::make_unique<host::WorkerPool>(
      std::max<std::size_t>(1, s.options.waitingHandlerThreads),
      std::max<std::size_t>(1, s.options.maxQueuedHandlers), "HTTP handlers");
  s.callingOutHandlers = std::make_unique<host::WorkerPool>(
      std::max<std::size_t>(1, s.options.callingOutHandlerThreads),
      std::max<std::size_t>(1, s.options.maxQueuedCallingOutHandlers), "HTTP calls out");
  // The accepts are started before the threads, because run() returns at once when the context has
  // no work.
  for (auto& acceptor : s.acceptors) s.Accept(*acceptor);
  s.started = true;
  for (std::size_t i = 0; i < s.options.threads; ++i) {
    s.threads.emplace_back([&s] { s.ioc->run(); });
  }
}

void HttpServer::Stop() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  s.stopping.request_stop();
  for (auto& acceptor : s.acceptors) {
    // The raw pointer stays valid: the acceptors are cleared only after the I/O threads have been
    // joined.
    net::post(acceptor->get_executor(), [a = acceptor.get()] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  // Handlers see the stop token (a body read gives up); their answers still
  // need the I/O threads, which keep running until the pool is done.
  s.callingOutHandlers->Stop(host::WorkerPool::QueuedWork::Drop);
  s.waitingHandlers->Stop(host::WorkerPool::QueuedWork::Drop);
  {
    std::lock_guard lock(s.gate->mutex);
    s.gate->open = false;
  }
  // Handlers still queued are not run any more; they are destroyed with the context below. The
  // acceptors go before it because they belong to it.
  s.ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.acceptors.clear();
  s.ioc.reset();
}

std::uint16_t HttpServer::Port() const {
  // Stop leaves `bound` as it is, so the port is still reported afterwards.
  return impl_->bound.empty() ? 0 : impl_->bound.front().port;
}

std::vector<ListenEndpoint> HttpServer::BoundEndpoints() const { return impl_->bound; }

std::size_t HttpServer::MaxConnections() const {
  // The limits exist from Start on; before that this is the configured cap, not yet lowered for
  // descriptors.
  return impl_->limits ? impl_->limits->MaxTotal() : impl_->options.maxConnections;
}

std::size_t HttpServer::OpenConnections() const {
  return impl_->limits ? impl_->limits->Open() : 0;
}

}  // namespace platform::http
