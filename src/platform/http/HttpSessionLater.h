#pragma once

// A connection's wait for an answer its handler gives later; not a public
// header of this layer.

#include <memory>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionLink.h"
#include "platform/http/LaterResponse.h"

namespace platform::http::detail {

// Waits for an answer given after its handler returned (Response::Later),
// holding the connection but no thread: the answer is handed to the
// connection's events on its own thread when it comes. One that has not come
// within kMaxLaterAnswerWait is answered 500, and the connection ends.
class SessionLaterAnswer {
 public:
  SessionLaterAnswer(SessionLink& link, HttpServer::Impl& server) : link_(link), server_(server) {}

  void Await(std::shared_ptr<LaterResponse> later);

 private:
  void OnReady(const LaterResponse* ready);

  SessionLink& link_;
  HttpServer::Impl& server_;
  std::shared_ptr<LaterResponse> awaited_;
};

}  // namespace platform::http::detail
