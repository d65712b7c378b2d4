#pragma once

// One connection: its socket, parser and the request in progress, and the
// parts that each do one job for it (HttpSessionTimer, HttpSessionBody,
// HttpSessionFile, HttpSessionPush, HttpSessionDrain). Not a public header of
// this layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionBody.h"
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

// A parse error of the request (rather than of the socket).
bool IsHttpError(beast::error_code ec);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote, std::string source);
  ~Session();
  void Start();

  // ---- for the parts, all on the connection's thread
  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }
  bhttp::request_parser<bhttp::buffer_body>& Parser() { return *parser_; }
  HttpServer::Impl& Server() { return server_; }
  SessionTimer& Timer() { return timer_; }
  SessionDrain& Drain() { return drain_; }
  const std::string& Remote() const { return remote_; }
  // The exchange's request, until it is answered.
  const Request& CurrentRequest() const { return *request_; }
  unsigned Version() const { return version_; }
  bool IsHead() const { return isHead_; }
  bool Closed() const { return closed_; }

  void ArmWriteTimer();
  // The head of an answer whose body a part sends itself: its status and
  // headers but the length, which the part sets (or the chunking) as it needs.
  std::shared_ptr<bhttp::response<bhttp::empty_body>> MakeHead(const Response& response) const;
  // Sends `head` within the write timeout, then runs `then`; a failed write
  // closes the connection instead.
  template <class Then>
  void WriteHead(std::shared_ptr<bhttp::response<bhttp::empty_body>> head, Then then);
  void Respond(Response response);
  // Answers, and ends the connection after the answer.
  void RespondAndClose(Response response);
  void WriteText(Response response, bool keep);
  void FinishExchange(bool keep);
  void Close();

 private:
  // ---- request head
  void ReadHead(bool first);
  // The first bytes of a connection are read on their own, so that the
  // listing knows its head has begun.
  void ReadFirstBytes();
  void ReadRestOfHead();

  // Wakes every few seconds: a connection that has not sent its head by then
  // is let go while the server is near its cap, any other at its deadline.
  void ArmHeadTimer();
  // Until its first head a connection is listed for displacement by
  // newcomers; false when its source holds its bound of incomplete heads.
  bool ListHeadless();
  void UnlistHeadless();
  void OnDisplaced(bool started);
  // Answers 503 with Retry-After to a connection let go before its first
  // request was read, and closes it.
  void RefuseConnection();

  void OnHead(beast::error_code ec);

  // ---- dispatch: here or on the pool
  void Dispatch();
  // Answers a request that found the queue of waiting handlers full.
  void RefuseBusy(const Request& request);
  Response RunHandler(Request& request);
  // The handler's answer, or the consumer that waits for the body.
  void OnAnswer(Response response);

  void EndExchange();
  void WriteErrorAndClose(int status);

  tcp::socket socket_;
  HttpServer::Impl& server_;
  std::string remote_;
  std::string source_;  // SourceKey(remote_), counted in the limits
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

  // The exchange's request, kept until it is answered; the body's consumer
  // may refer to it, so it is declared before the body and outlives it.
  std::shared_ptr<Request> request_;
  SessionBodyReader body_{*this, server_};
  SessionFileWriter file_{*this};
  SessionPushWriter push_{*this};
  SessionDrain drain_{*this};
};

template <class Then>
void Session::WriteHead(std::shared_ptr<bhttp::response<bhttp::empty_body>> head, Then then) {
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
  ArmWriteTimer();
  bhttp::async_write_header(socket_, *serializer,
                            [self = shared_from_this(), head, serializer, then = std::move(then)](
                                beast::error_code ec, std::size_t) mutable {
                              self->timer_.Disarm();
                              if (ec) return self->Close();
                              then();
                            });
}

}  // namespace platform::http::detail
