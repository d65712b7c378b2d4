#pragma once

// The server's shared state, seen by the listener and the connections; not a
// public header of this layer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/host/WorkerPool.h"
#include "platform/http/ConnectionLimits.h"
#include "platform/http/HeadlessConnections.h"
#include "platform/http/HttpServer.h"
#include "platform/http/IntervalGate.h"
#include "platform/http/Response.h"
#include "platform/logging/Logger.h"

namespace platform::http {

// Guards the hand-over of wake-ups from other threads (log writers) into the
// I/O context: once closed, no wake-up posts any more, and none is half-way.
struct WakeGate {
  std::mutex mutex;  // guards open
  bool open = true;
};

// Sessions touch the members above `ioc`, so those are declared first and
// outlive the context (sessions still queued in it die with it).
struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  Planner planner;
  std::unique_ptr<ConnectionLimits> limits;
  std::unique_ptr<HeadlessConnections> headless;
  std::atomic<std::size_t> bufferedBodyBytes{0};
  std::atomic<std::size_t> anonymousBodyBytes{0};  // a part of the above
  std::atomic<std::size_t> streams{0};
  std::stop_source stopping;
  platform::logging::Logger log{kLogCategory};
  std::shared_ptr<WakeGate> gate = std::make_shared<WakeGate>();
  // Handlers that may wait or read a body; the others run on the I/O threads.
  std::unique_ptr<host::WorkerPool> waitingHandlers;
  // Handlers that wait on another host (RequestPlan::callsOut).
  std::unique_ptr<host::WorkerPool> callingOutHandlers;
  IntervalGate busyLog{kBusyLogInterval};
  IntervalGate bodyMemoryLog{kBusyLogInterval};
  IntervalGate streamsLog{kBusyLogInterval};
  // Connections refused at the total cap, at a source's cap, at a source's
  // bound of incomplete heads; displaced for a newcomer; closed for a first
  // head that did not come in time while busy.
  IntervalGate totalCapLog{kBusyLogInterval};
  IntervalGate sourceCapLog{kBusyLogInterval};
  IntervalGate incompleteHeadsLog{kBusyLogInterval};
  IntervalGate displacedLog{kBusyLogInterval};
  IntervalGate lateHeadLog{kBusyLogInterval};
  // The answer to a request refused for a busy server, made once at the
  // start; and the same as the bytes of a whole response that closes its
  // connection, for a connection refused before it sent anything.
  Response busy;
  std::string busyAnswer;

  std::mutex acceptLogMutex;  // guards the two below
  std::chrono::steady_clock::time_point lastAcceptLog{};
  std::size_t acceptFailuresSinceLog = 0;

  bool started = false;
  bool stopped = false;
  std::vector<ListenEndpoint> bound;
  // Freed by Stop(): that also ends every session still parked in it.
  std::unique_ptr<boost::asio::io_context> ioc = std::make_unique<boost::asio::io_context>();
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;

  void Accept(boost::asio::ip::tcp::acceptor& acceptor);
  // Counts a newcomer from `source` in the limits: at the busy mark it
  // displaces the oldest connection without a head, at the cap it takes the
  // place of the oldest incomplete one. False when it is refused.
  bool Admit(const std::string& address, const std::string& source);
  // Writes a line of a kind of busy refusal through its gate: at most one per
  // interval, with the count of those held back since the last one.
  template <class... A>
  void LogBusy(IntervalGate& gate, std::string_view line, const A&... args) const {
    if (const auto held = gate.Take()) {
      log.Warning(std::string(line) + " ({Refused} more refused since the last report)", args...,
                  *held);
    }
  }
  // The answer to a request refused for a busy server; DressBusy gives a 503
  // made elsewhere (a consumer's refusal) its body and Retry-After.
  const Response& BusyResponse() const { return busy; }
  void DressBusy(Response& response) const;
  // Tells a connection that is refused before its request was read that the
  // server is busy, without waiting for it, then closes it.
  void RefuseConnection(boost::asio::ip::tcp::socket& socket) const;
  void NoteAcceptFailure(const std::string& error);
};

// Runs one accepted connection (admitted under `remote` in the limits).
void StartSession(boost::asio::ip::tcp::socket socket, HttpServer::Impl& server, std::string remote,
                  std::string source);

}  // namespace platform::http
