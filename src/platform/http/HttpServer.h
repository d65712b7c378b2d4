#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  std::size_t threads = 4;  // I/O threads: sockets, timers, file and pushed bodies
  std::size_t waitingHandlerThreads = kWaitingHandlerThreads;
  std::size_t maxQueuedHandlers = kMaxQueuedHandlers;
  std::size_t callingOutHandlerThreads = kCallingOutHandlerThreads;
  std::size_t maxQueuedCallingOutHandlers = kMaxQueuedCallingOutHandlers;
  std::size_t maxHeaderBytes = kMaxRequestHeaderBytes;
  // The largest body of any route; each route's plan gives its own limit.
  std::size_t maxBodyBytes = kMaxRequestBodyBytes;
  std::size_t maxBufferedBodyBytesInFlight = kMaxBufferedBodyBytesInFlight;
  // Of that, what requests without an authenticated user may hold.
  std::size_t maxAnonymousBufferedBodyBytesInFlight = kMaxAnonymousBufferedBodyBytesInFlight;
  // Lowered at Start to what the process's descriptor limit allows.
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  // Of those, the connections one source may hold before its first head is whole.
  std::size_t maxIncompleteHeadsPerAddress = kMaxIncompleteHeadsPerAddress;
  std::size_t maxStreams = kMaxConcurrentStreams;
  std::chrono::milliseconds headersTimeout = kRequestHeadersTimeout;
  // While the server is busy (see kBusyConnectionsPercent).
  std::chrono::milliseconds busyFirstHeadTimeout = kBusyFirstHeadTimeout;
  std::chrono::milliseconds busyHeadersTimeout = kBusyHeadersTimeout;
  std::chrono::milliseconds displaceHeadlessAfter = kDisplaceHeadlessAfter;
  std::chrono::milliseconds displaceHeadlessAtCapAfter = kDisplaceHeadlessAtCapAfter;
  std::chrono::milliseconds displaceStartedHeadAtCapAfter = kDisplaceStartedHeadAtCapAfter;
  std::size_t minBodyBytesPerSecond = kMinRequestBodyBytesPerSecond;
  std::chrono::milliseconds bodyGracePeriod = kRequestBodyGracePeriod;
  std::chrono::milliseconds bodyStallTimeout = kRequestBodyStallTimeout;
  std::chrono::milliseconds keepAliveTimeout = kKeepAliveTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  // The answer to a request refused for a busy server (the queue of waiting
  // handlers full, the bodies' memory, the streams, a connection cap); its
  // body and "Retry-After" (set when it has none) go on every such 503.
  // Called once, when the server starts. Default: 503 with no body.
  std::function<Response()> busyResponse;
};

// An HTTP/1.1 server: one acceptor per endpoint, a few I/O threads running
// the connections and the handlers that neither wait nor read a body, and a
// pool running the handlers that may do either. Each connection owns its parser, limits and
// timers; the request head is routed first (the planner), and a body is read
// only when the handler answers Response::AwaitBody, by the connection itself:
// its consumer gets what has arrived, and no thread waits for the client's
// bytes. Malformed requests get 400 (431/413 for
// oversized headers/bodies, 501 for an unknown transfer coding) and the
// connection closes. File and pushed bodies are sent in bounded chunks.
class HttpServer {
 public:
  // Without a planner every request may wait: it runs on the pool, its body
  // read whole (up to maxBodyBytes) before the handler runs.
  HttpServer(HttpServerOptions options, Handler handler, Planner planner = {});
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
  // The connection cap in force (after the descriptor limit was applied).
  std::size_t MaxConnections() const;
  std::size_t OpenConnections() const;

  struct Impl;  // opaque; public so the session code in other sources can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
