#pragma once

// One connection's state: its parser, body and response in progress, and the
// parts that each do one job for it (HttpSessionTimer, HttpSessionFile,
// HttpSessionPush, HttpSessionDrain). Not a public header of this layer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionDrain.h"
#include "platform/http/HttpSessionFile.h"
#include "platform/http/HttpSessionPush.h"
#include "platform/http/HttpSessionTimer.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

template <class Message>
void CopyHeaders(const Response& response, Message& message, bool skipLength) {
  for (const auto& [name, value] : response.headers.Fields()) {
    if (skipLength && beast::iequals(name, "Content-Length")) continue;
    message.insert(name, value);
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote);
  ~Session();
  void Start();

  // ---- for the parts, all on the connection's thread
  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }
  HttpServer::Impl& Server() { return server_; }
  SessionTimer& Timer() { return timer_; }
  SessionDrain& Drain() { return drain_; }
  unsigned Version() const { return version_; }
  bool IsHead() const { return isHead_; }
  bool Closed() const { return closed_; }

  void ArmWriteTimer();
  void WriteText(Response response, bool keep);
  void FinishExchange(bool keep);
  void Close();

 private:
  // ---- request head
  void ReadHead(bool first);

  // Wakes every few seconds: a connection that has not sent its head by then
  // is let go while the server is near its cap, any other at its deadline.
  void ArmHeadTimer();
  // Until its first head a connection is listed for displacement by newcomers.
  void ListHeadless();
  void UnlistHeadless();
  void OnDisplaced();
  // Answers 503 with Retry-After to a connection let go before its first
  // request was read, and closes it.
  void RefuseConnection();

  void OnHead(beast::error_code ec);
  static bool IsHttpError(beast::error_code ec);

  // ---- dispatch: here or on the pool
  void Dispatch();
  // Answers a request that found the queue of waiting handlers full.
  void RefuseBusy(const Request& request);
  Response RunHandler(Request& request);
  // Runs `work` where this request's handler runs (here, or on the pool with
  // the connection's thread resumed by `then` afterwards).
  template <class Work, class Then>
  void OffThread(Work work, Then then);
  // The handler's answer, or the consumer that waits for the body.
  void OnAnswer(Response response);

  // ---- body, read on the connection's thread and handed to the consumer
  void BeginBody();
  void ReadPiece();
  void OnPiece(beast::error_code ec);
  void ConsumePiece(std::size_t n);
  // Counts n more bytes of a body held in memory; false when that passes the
  // budget of all bodies, or of anonymous ones for an anonymous request.
  bool TakeBudget(std::size_t n);
  void FinishBody();
  void FailBody(int status);

  void ReleaseBudget();
  void ResetExchange();
  void EndExchange();

  // ---- response, on the connection's thread
  void Respond(Response response);
  void WriteErrorAndClose(int status);

  tcp::socket socket_;
  HttpServer::Impl& server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  SessionTimer timer_;
  bool closed_ = false;

  bool firstHead_ = true;
  std::uint64_t headlessId_ = 0;
  Clock::time_point headWaitStart_{};
  Clock::time_point headDeadline_{};
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;

  bool bodyExpected_ = false;
  bool bodyStarted_ = false;
  bool bodyDone_ = false;
  bool rateMissed_ = false;
  bool onPool_ = false;
  std::size_t bodyLimit_ = 0;
  std::size_t bodyRead_ = 0;
  std::size_t budgetHeld_ = 0;
  std::size_t anonymousHeld_ = 0;  // of budgetHeld_
  bool anonymousBody_ = false;
  Clock::time_point bodyStart_{};
  std::vector<char> bodyChunk_;
  std::size_t pieceFill_ = 0;  // of bodyChunk_, not yet handed to the consumer
  std::string wholeBody_;
  // The exchange's request, kept until it is answered; the consumer may
  // refer to it, so it is declared first and outlives it.
  std::shared_ptr<Request> request_;
  std::shared_ptr<IBodyConsumer> consumer_;

  SessionFileWriter file_{*this};
  SessionPushWriter push_{*this};
  SessionDrain drain_{*this};
};

}  // namespace platform::http::detail
