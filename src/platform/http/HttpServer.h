#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Endpoint.h"
#include "platform/http/HttpLimits.h"

namespace platform::http {

struct ListenEndpoint {
  std::string address;     // an IPv4 or IPv6 literal
  std::uint16_t port = 0;  // 0: any free port (shared by all endpoints of the server)
  bool dualStack = false;  // an IPv6 address that also accepts IPv4 (for "::")
};

struct HttpServerOptions {
  std::vector<ListenEndpoint> endpoints;
  std::size_t threads = 4;
  std::size_t maxHeaderBytes = kMaxRequestHeaderBytes;
  std::size_t maxBodyBytes = kMaxRequestBodyBytes;
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxStreams = kMaxConcurrentStreams;
  std::chrono::milliseconds headersTimeout = kRequestHeadersTimeout;
  std::chrono::milliseconds bodyTimeout = kRequestBodyTimeout;
  std::chrono::milliseconds keepAliveTimeout = kKeepAliveTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
};

// An HTTP/1.1 server: one acceptor per endpoint, a small pool of threads
// running the sessions. Each session owns its parser, limits and timers;
// malformed requests get 400 (431/413 for oversized headers/bodies) and the
// connection closes. The handler runs on a pool thread; a streamed response
// runs its writer on a thread of its own.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every endpoint and starts serving; throws std::runtime_error when an
  // endpoint cannot be bound (nothing stays bound then).
  void Start();
  // Stops accepting, ends streams and connections, joins the threads. Idempotent.
  void Stop();

  // The port actually bound (useful with port 0); 0 before Start.
  std::uint16_t Port() const;
  std::vector<ListenEndpoint> BoundEndpoints() const;

  struct Impl;  // opaque; public so the session code in the source can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
