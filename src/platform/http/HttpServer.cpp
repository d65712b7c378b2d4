#include "platform/http/HttpServer.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/logging/Logger.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::chrono::milliseconds kStreamWaitSlice{50};
constexpr std::size_t kDisconnectProbeBytes = 512;

std::string AddressText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

// Sessions touch the members above `ioc`, so those are declared first and
// outlive the context (sessions still queued in it die with it).
struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  std::atomic<std::size_t> connections{0};
  std::stop_source stopping;
  platform::logging::Logger log{kLogCategory};
  std::mutex streamsMutex;
  std::condition_variable streamsDone;
  std::size_t streams = 0;
  bool started = false;
  bool stopped = false;
  std::vector<ListenEndpoint> bound;
  // Freed by Stop(): that also ends every session still parked in it.
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;

  void EndStream() {
    std::lock_guard lock(streamsMutex);
    --streams;
    streamsDone.notify_all();
  }

  void Accept(tcp::acceptor& acceptor);
};

namespace {

class Session;

// The writer side of a streamed response; lives on the writer's thread.
class SessionStream final : public IResponseStream {
 public:
  SessionStream(std::shared_ptr<Session> session, std::stop_token gone)
      : session_(std::move(session)), gone_(gone) {}
  bool Write(std::string_view data) override;
  std::stop_token ClientGone() const override { return gone_; }

 private:
  std::shared_ptr<Session> session_;
  std::stop_token gone_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    boost::system::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = AddressText(remote);
  }
  ~Session() { server_.connections.fetch_sub(1); }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(true); });
  }

  // Called from the writer thread: queue one chunk and wait until it drained.
  bool WriteChunk(std::string_view data, bool last) {
    struct Pending {
      std::string data;
      std::promise<bool> done;
    };
    auto pending = std::make_shared<Pending>();
    pending->data.assign(data);
    auto future = pending->done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), pending, last] {
      if (self->gone_.stop_requested()) {
        pending->done.set_value(false);
        return;
      }
      self->stream_.expires_after(self->server_.options.writeTimeout);
      auto onWritten = [self, pending](beast::error_code ec, std::size_t) {
        if (ec) self->gone_.request_stop();
        pending->done.set_value(!ec);
      };
      if (last) {
        net::async_write(self->stream_, bhttp::make_chunk_last(), onWritten);
      } else {
        net::async_write(self->stream_, bhttp::make_chunk(net::buffer(pending->data)), onWritten);
      }
    });
    const auto token = gone_.get_token();
    while (future.wait_for(kStreamWaitSlice) != std::future_status::ready) {
      if (token.stop_requested() || server_.stopping.stop_requested()) return false;
    }
    return future.get();
  }

 private:
  void ReadHeader(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    stream_.expires_after(first ? server_.options.headersTimeout
                                : server_.options.keepAliveTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto& req = parser_->get();
    if (parser_->is_done()) return Dispatch();
    const auto expect = req[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      continue_ = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       req.version());
      stream_.expires_after(server_.options.writeTimeout);
      bhttp::async_write(stream_, *continue_,
                         [self = shared_from_this()](beast::error_code wec, std::size_t) {
                           if (wec) return self->Close();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(server_.options.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Fail(ec);
                        self->Dispatch();
                      });
  }

  void Fail(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return WriteErrorAndClose(431);
    if (ec == bhttp::error::body_limit) return WriteErrorAndClose(413);
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return WriteErrorAndClose(400);
    }
    Close();
  }

  void WriteErrorAndClose(int status) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code, std::size_t) { self->Close(); });
  }

  void Dispatch() {
    auto message = parser_->release();
    parser_.reset();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : message)
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    request.hasBody =
        message.chunked() || (message.has_content_length() && !message.body().empty());
    request.body = std::move(message.body());
    request.remoteAddress = remote_;
    request.aborted = server_.stopping.get_token();
    const bool keepAlive = message.keep_alive();
    const unsigned version = message.version();

    Response response;
    try {
      response = server_.handler(request);
    } catch (const std::exception& e) {
      server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request.method,
                        request.path);
      response = Response::Status(500);
    }
    if (response.stream) return StartStream(std::move(response), version);
    WriteResponse(std::move(response), version, keepAlive && !server_.stopping.stop_requested());
  }

  template <class Message>
  static void CopyHeaders(const Response& response, Message& message) {
    for (const auto& [name, value] : response.headers.Fields()) message.insert(name, value);
  }

  void WriteResponse(Response response, unsigned version, bool keepAlive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version);
    CopyHeaders(response, *res);
    res->keep_alive(keepAlive);
    res->body() = std::move(response.body);
    res->prepare_payload();
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          if (ec || !keepAlive) return self->Close();
          self->ReadHeader(false);
        });
  }

  void StartStream(Response response, unsigned version) {
    {
      std::lock_guard lock(server_.streamsMutex);
      if (server_.streams >= server_.options.maxStreams || server_.stopped) {
        server_.log.Warning("Refused a streamed response: {Streams} streams are open",
                            server_.streams);
        return WriteResponse(Response::Status(503), version, false);
      }
      ++server_.streams;
    }
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(response.status), version);
    CopyHeaders(response, *header);
    header->keep_alive(false);
    header->chunked(true);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), header, serializer, writer = std::move(response.stream)](
            beast::error_code ec, std::size_t) mutable {
          if (ec) {
            self->EndStreamSlot();
            return self->Close();
          }
          self->WatchForDisconnect();
          std::thread([self, writer = std::move(writer)]() mutable {
            HttpServer::Impl& server = self->server_;
            {
              std::stop_callback onServerStop(server.stopping.get_token(),
                                              [&self] { self->gone_.request_stop(); });
              SessionStream streamWriter(self, self->gone_.get_token());
              try {
                writer(streamWriter);
              } catch (const std::exception& e) {
                server.log.Error(e, "Streamed response ended with an error");
              }
              if (!self->gone_.stop_requested()) self->WriteChunk({}, true);
              net::post(self->stream_.get_executor(), [self] { self->Close(); });
            }
            // The session must not outlive the server's context, which Stop() frees after this.
            self.reset();
            server.EndStream();
          }).detach();
        });
  }

  void EndStreamSlot() { server_.EndStream(); }

  // Anything the client sends during a stream is ignored; its end means it left.
  void WatchForDisconnect() {
    stream_.expires_never();
    stream_.async_read_some(net::buffer(probe_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->gone_.request_stop();
                                return;
                              }
                              self->WatchForDisconnect();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    gone_.request_stop();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  friend class SessionStream;
  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> continue_;
  std::array<char, kDisconnectProbeBytes> probe_{};
  std::stop_source gone_;
  std::string remote_;
  bool closed_ = false;
};

bool SessionStream::Write(std::string_view data) {
  if (data.empty()) return !gone_.stop_requested();
  return session_->WriteChunk(data, false);
}

}  // namespace

void HttpServer::Impl::Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(net::make_strand(*ioc),
                        [this, &acceptor](beast::error_code ec, tcp::socket socket) {
                          if (ec) {
                            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
                            log.Warning("Accepting a connection failed: {Error}", ec.message());
                          } else if (connections.fetch_add(1) >= options.maxConnections) {
                            connections.fetch_sub(1);
                            beast::error_code ignored;
                            socket.close(ignored);
                          } else {
                            std::make_shared<Session>(std::move(socket), *this)->Start();
                          }
                          if (acceptor.is_open()) Accept(acceptor);
                        });
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  if (!handler) throw std::invalid_argument("HTTP server needs a handler");
  if (options.endpoints.empty())
    throw std::invalid_argument("HTTP server needs at least one endpoint");
  if (options.threads == 0) options.threads = 1;
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  auto& s = *impl_;
  if (s.started) throw std::logic_error("HTTP server already started");
  std::uint16_t sharedPort = 0;
  for (const auto& ep : s.options.endpoints) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(ep.address, ec);
    if (ec) throw std::runtime_error(fmt::format("'{}' is not an IP address", ep.address));
    const std::uint16_t port = ep.port != 0 ? ep.port : sharedPort;
    const tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_unique<tcp::acceptor>(*s.ioc);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(!ep.dualStack), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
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
  for (auto& acceptor : s.acceptors) s.Accept(*acceptor);
  s.started = true;
  for (std::size_t i = 0; i < s.options.threads; ++i) {
    s.threads.emplace_back([&s] { s.ioc->run(); });
  }
}

void HttpServer::Stop() {
  auto& s = *impl_;
  if (!s.started || s.stopped) return;
  {
    std::lock_guard lock(s.streamsMutex);
    s.stopped = true;
  }
  s.stopping.request_stop();
  net::post(*s.ioc, [&s] {
    for (auto& acceptor : s.acceptors) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  });
  {
    // Writers watch the stop token and return; their sessions need the context alive until then.
    std::unique_lock lock(s.streamsMutex);
    s.streamsDone.wait(lock, [&s] { return s.streams == 0; });
  }
  s.ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.acceptors.clear();
  s.ioc.reset();
}

std::uint16_t HttpServer::Port() const {
  return impl_->bound.empty() ? 0 : impl_->bound.front().port;
}

std::vector<ListenEndpoint> HttpServer::BoundEndpoints() const { return impl_->bound; }

}  // namespace platform::http
