#pragma once

// One connection's state: its parser, body and response in progress.
// Not a public header of this layer; the connection's code is split between
// HttpSession.cpp (head, handler, body, response) and HttpSessionPush.cpp
// (pushed bodies).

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
#include "platform/http/HttpSessionTimer.h"

namespace platform::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kProbeBytes = 4096;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote);
  ~Session();
  void Start();

 private:
  void ArmWriteTimer();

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
