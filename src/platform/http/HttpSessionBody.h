#pragma once

// A connection's request body; not a public header of this layer.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/error.hpp>

#include "platform/http/BodyConsumer.h"
#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionBudget.h"
#include "platform/http/HttpSessionLink.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"

namespace platform::http::detail {

inline constexpr std::size_t kBodyChunkBytes = 16 * 1024;

// What the head and the plan say of a request's body.
struct BodyPlan {
  bool follows = false;  // the head announced one
  bool expectContinue = false;
  // The consumer runs on the pool of waiting handlers, not on the connection's thread.
  bool onPool = false;
  std::size_t limit = 0;  // of a body the route takes
};

// Reads a request's body on the connection's thread, at the pace and within
// the memory the server allows, and hands what has arrived to the consumer
// the handler answered with; its answer, or the refusal of the body, is the
// exchange's response.
class SessionBodyReader {
 public:
  SessionBodyReader(SessionLink& link, HttpServer::Impl& server)
      : link_(link), server_(server), budget_(server) {}

  // A new exchange: nothing is known of a body yet.
  void Reset();
  // `request` is the exchange's, kept by the connection until End.
  void Expect(const BodyPlan& plan, const Request& request);
  // Reads the body the route takes into `consumer` (`pending`), or lets it
  // answer at once.
  void Take(std::shared_ptr<IBodyConsumer> consumer, bool pending);
  // The exchange was answered: the consumer and what it held go.
  void End();
  // A body followed the head and was not read to its end: the client may
  // still be sending it, and it cannot be told apart from the next request.
  bool LeftUnread() const { return expected_ && !done_; }
  // Whatever follows the head is not read as a request.
  void LeaveUnread() { expected_ = true; }
  void ReleaseBudget();

 private:
  using Clock = std::chrono::steady_clock;

  void Begin();
  void ReadPiece();
  void OnPiece(boost::beast::error_code ec);
  void ConsumePiece(std::size_t n);
  void Finish();
  // A client that left (status 0) is not answered; any other failure is, and
  // the rest of the body is dropped after the answer.
  void Fail(int status);
  // Runs `work` where this request's handler runs (here, or on the pool with
  // the connection's thread resumed by `then` afterwards).
  template <class Work, class Then>
  void OffThread(Work work, Then then);
  // Of a consumer that threw: `text` names the request's {Method} and {Path}.
  void LogError(const std::exception& e, std::string_view text) const;

  SessionLink& link_;
  HttpServer::Impl& server_;
  const Request* request_ = nullptr;
  bool expected_ = false;
  bool done_ = false;
  bool expectContinue_ = false;
  bool onPool_ = false;
  bool rateMissed_ = false;
  std::size_t limit_ = 0;
  std::size_t read_ = 0;
  SessionBodyBudget budget_;
  Clock::time_point start_{};
  std::vector<char> chunk_;
  std::size_t pieceFill_ = 0;  // of chunk_, not yet handed to the consumer
  std::string whole_;
  std::shared_ptr<IBodyConsumer> consumer_;
};

}  // namespace platform::http::detail
