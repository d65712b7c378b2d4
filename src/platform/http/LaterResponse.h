#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/Response.h"

namespace platform::http {

// An answer that comes after its handler has returned. A handler that would
// otherwise hold its thread while it waits on this server (a write waiting
// for its disk sync) answers Response::Later with one, and whoever ends the
// wait gives the answer; the connection holds no thread meanwhile and sends
// the answer from its own thread. Give and OnReady from any thread.
class LaterResponse {
 public:
  // The answer; only the first counts. Must not wait.
  void Give(Response response);
  // The answer, made by `build` where it is sent: on the connection's own
  // thread, before the steps below, while the connection still holds the
  // request; never when the connection ended first. Only the first answer
  // counts. Must not wait; `build` neither, and what it throws is answered 500.
  void Give(std::function<Response()> build);
  // A step of the layers the handler's answer passed on its way out (their
  // headers, the request's response callbacks), applied to the answer when it
  // comes, in the order added. Only before the server waits for it.
  void Then(std::function<Response(Response)> step);
  // The server's: `ready` runs once, where the answer is given, or at once,
  // here, when it already was. Must not wait.
  void OnReady(std::function<void()> ready);
  // The answer with every step applied, once ready (then it is gone).
  Response Take();

 private:
  std::mutex mutex_;  // guards build_, given_ and ready_
  std::function<Response()> build_;
  bool given_ = false;
  std::function<void()> ready_;
  std::vector<std::function<Response(Response)>> steps_;
};

// The giver's end of a LaterResponse: an answer it drops ungiven (a wait that
// was lost) is given as 500, so that no connection waits for it.
class LaterAnswer {
 public:
  explicit LaterAnswer(std::shared_ptr<LaterResponse> later) : later_(std::move(later)) {}
  ~LaterAnswer();
  LaterAnswer(const LaterAnswer&) = delete;
  LaterAnswer& operator=(const LaterAnswer&) = delete;

  void Give(Response response);
  void Give(std::function<Response()> build);

 private:
  std::shared_ptr<LaterResponse> later_;
};

}  // namespace platform::http
