#pragma once

// What a connection's parts share; not a public header of this layer.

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

#include "platform/http/HttpSessionEvents.h"
#include "platform/http/HttpSessionTimer.h"
#include "platform/http/Response.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using AnswerHead = bhttp::response<bhttp::empty_body>;

template <class Message>
void CopyHeaders(const Response& response, Message& message, bool skipLength) {
  for (const auto& [name, value] : response.headers.Fields()) {
    if (skipLength && beast::iequals(name, "Content-Length")) continue;
    message.insert(name, value);
  }
}

// A parse error of the request (rather than of the socket).
bool IsHttpError(beast::error_code ec);

// The head of an answer whose body a part sends itself: its status and
// headers but the length, which the part sets (or the chunking) as it needs.
std::shared_ptr<AnswerHead> MakeHead(const Response& response, unsigned version);

// One connection's socket, its read buffer, the parser of the request in
// progress, its one timer and its remote address, and where its parts report
// what came of their work (ISessionEvents). All on the connection's thread.
// The connection that owns the link owns the parts too: a part's wait holds
// the owner, so the link and the part outlive it.
class SessionLink {
 public:
  // `maxBufferBytes`: what the buffer may hold (a head and a piece of body).
  SessionLink(tcp::socket socket, std::string remote, std::size_t maxBufferBytes,
              Clock::duration writeTimeout, ISessionEvents& events);
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // Set once the owner is shared, before any part waits.
  void SetOwner(std::weak_ptr<void> owner);
  // What a part's wait holds; throws when there is no owner (a broken setup,
  // which would free the link under the wait).
  std::shared_ptr<void> Hold() const;
  // For what must not hold the owner: a listing, a wake from another thread.
  const std::weak_ptr<void>& Watch() const { return owner_; }

  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }
  SessionTimer& Timer() { return timer_; }
  const std::string& Remote() const { return remote_; }
  ISessionEvents& Events() { return events_; }

  // A fresh parser for the next request head.
  RequestParser& NewParser(std::size_t headerLimit, std::uint64_t bodyLimit);
  // False until the first head's read has begun.
  bool HasParser() const { return parser_.has_value(); }
  RequestParser& Parser() { return *parser_; }

  // A write that has not ended within the write timeout closes the connection.
  void ArmWriteTimer();
  // Sends `head` within the write timeout, then runs `then`; a failed write
  // closes the connection instead.
  template <class Then>
  void WriteHead(std::shared_ptr<AnswerHead> head, Then then);

  bool Closed() const { return closed_; }
  // Ends the connection (once): the timer stops for good, the events hear
  // OnClose, then the socket closes.
  void Close();
  // The same, but `farewell` has the socket's last use and closes it itself:
  // a refusal written without waiting for the client.
  template <class Farewell>
  void CloseWith(Farewell farewell);

 private:
  // False when the connection had already closed.
  bool BeginClose();

  tcp::socket socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  SessionTimer timer_;
  Clock::duration writeTimeout_;
  ISessionEvents& events_;
  std::weak_ptr<void> owner_;
  bool closed_ = false;
};

template <class Then>
void SessionLink::WriteHead(std::shared_ptr<AnswerHead> head, Then then) {
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
  ArmWriteTimer();
  bhttp::async_write_header(socket_, *serializer,
                            [this, hold = Hold(), head, serializer, then = std::move(then)](
                                beast::error_code ec, std::size_t) mutable {
                              timer_.Disarm();
                              if (ec) return Close();
                              then();
                            });
}

template <class Farewell>
void SessionLink::CloseWith(Farewell farewell) {
  if (!BeginClose()) return;
  farewell(socket_);
}

}  // namespace platform::http::detail
