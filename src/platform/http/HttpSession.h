#pragma once

// One connection's state: its parser, timer, body and response in progress.
// Not a public header of this layer; the connection's code is split between
// HttpSession.cpp (head, handler, body, response) and HttpSessionPush.cpp
// (pushed bodies).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/HttpServerImpl.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kProbeBytes = 4096;

// One body read's outcome, handed from the connection's thread to the handler's.
struct BodyChunk {
  std::size_t bytes = 0;
  std::optional<int> errorStatus;  // set on failure (0: the client left)
  std::string what;
};

class Session;

class SessionBody final : public IRequestBody {
 public:
  explicit SessionBody(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::size_t Read(std::span<char> buffer) override;

 private:
  std::shared_ptr<Session> session_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote);
  ~Session();
  void Start();

  // Called on a handler thread; the read itself runs on the connection's
  // thread into the session's own chunk, so an abandoned wait leaves no
  // operation writing into the caller's memory.
  BodyChunk ReadBody(std::size_t want);
  const std::vector<char>& BodyBuffer() const { return bodyChunk_; }

 private:
  // ---- timer: one per connection, each use stamped so a late expiry of an
  // earlier use does nothing.
  template <class OnExpiry>
  void ArmTimer(Clock::time_point at, OnExpiry onExpiry) {
    const auto stamp = ++timerStamp_;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), stamp, onExpiry](const boost::system::error_code& ec) {
          if (ec || stamp != self->timerStamp_ || self->closed_) return;
          onExpiry(*self);
        });
  }
  void DisarmTimer() {
    ++timerStamp_;
    timer_.cancel();
  }
  void ArmWriteTimer() {
    ArmTimer(Clock::now() + server_.options.writeTimeout, [](Session& s) { s.Close(); });
  }

  // ---- request head
  void ReadHead(bool first);

  // Wakes every few seconds: a connection that has not sent its head by then
  // is let go while the server is near its cap, any other at its deadline.
  void ArmHeadTimer();
  // Until its first head a connection is listed for displacement by newcomers.
  void ListHeadless();
  void UnlistHeadless();
  void OnDisplaced();

  void OnHead(beast::error_code ec);
  static bool IsHttpError(beast::error_code ec);

  // ---- dispatch: here or on the pool
  void Dispatch();
  // Answers a request that found the queue of waiting handlers full.
  void RefuseBusy(const Request& request);
  Response RunHandler(Request& request, bool readFirst);

  // ---- body, on the connection's thread
  void ReadBodyOnStrand(std::size_t want, const std::shared_ptr<std::promise<BodyChunk>>& done);
  void ContinueBodyRead(std::size_t want, const std::shared_ptr<std::promise<BodyChunk>>& done);
  void OnBodyRead(beast::error_code ec, const std::shared_ptr<std::promise<BodyChunk>>& done);
  void FailBody(const std::shared_ptr<std::promise<BodyChunk>>& done, int status, const char* what);

  void ReleaseBudget();
  void ResetExchange();

  // ---- response, on the connection's thread
  template <class Message>
  static void CopyHeaders(const Response& response, Message& message, bool skipLength) {
    for (const auto& [name, value] : response.headers.Fields()) {
      if (skipLength && beast::iequals(name, "Content-Length")) continue;
      message.insert(name, value);
    }
  }

  void Respond(Response response);
  void WriteText(Response response, bool keep);
  void WriteErrorAndClose(int status);
  void WriteFile(Response response, bool keep);
  void WriteFileChunk(bool keep);
  void FinishExchange(bool keep);

  // The client may still be sending the body we refused: take it and drop it
  // for a moment so that our answer is read instead of lost to a reset.
  void Linger();
  void Discard();

  // ---- pushed body
  void StartPush(Response response);
  std::function<void()> MakeWake();
  void OnWake();
  void PullInto(std::size_t room);
  void PumpPush();

  // Anything the client sends during a stream is ignored; its end means it left.
  void WatchForDisconnect();

  void StopPush();
  void Close();

  friend class SessionBody;
  tcp::socket socket_;
  net::steady_timer timer_;
  HttpServer::Impl& server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::uint64_t timerStamp_ = 0;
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
  bool bodyBuffered_ = false;
  bool rateMissed_ = false;
  std::optional<BodyChunk> bodyFailure_;
  std::size_t bodyLimit_ = 0;
  std::size_t bodyRead_ = 0;
  std::size_t budgetHeld_ = 0;
  Clock::time_point bodyStart_{};
  std::vector<char> bodyChunk_;

  std::shared_ptr<const FileBody> file_;
  std::uint64_t fileOffset_ = 0;
  std::vector<char> outgoing_;
  std::size_t lingered_ = 0;
  std::array<char, kProbeBytes> probe_{};

  std::shared_ptr<IPushSource> push_;
  std::shared_ptr<std::atomic<bool>> wakePending_;
  std::string pending_;
  std::string pushOutgoing_;
  bool chunked_ = true;
  bool pushWriting_ = false;
  bool pushEnded_ = false;
  bool pushStopped_ = false;
  bool streamCounted_ = false;
};

}  // namespace platform::http::detail
