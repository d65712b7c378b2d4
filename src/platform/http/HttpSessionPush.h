#pragma once

// A connection's pushed body; not a public header of this layer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionDrain.h"
#include "platform/http/HttpSessionLink.h"
#include "platform/http/PushSource.h"
#include "platform/http/Response.h"

namespace platform::http::detail {

// Sends a pushed body as its source offers it, woken from other threads, with
// a bounded buffer; the client's departure is watched meanwhile. The stream
// holds a place among the server's streams until the connection ends.
class SessionPushWriter {
 public:
  // `drain` watches for the client's departure.
  SessionPushWriter(SessionLink& link, HttpServer::Impl& server, SessionDrain& drain)
      : link_(link), server_(server), drain_(drain) {}

  // Takes a place among the server's streams; false (logged) when it has all
  // the streams it allows, or is stopping: the stream is refused, and the
  // connection answers busy instead.
  bool Admit();
  // Sends the admitted stream in the request's HTTP `version`.
  void Start(Response response, unsigned version);
  // Lets go of the source (once); the connection is closing.
  void Stop();
  // Stops, and gives back the stream's place; the connection has ended.
  void End();

 private:
  std::function<void()> MakeWake();
  void OnWake();
  void PullInto(std::size_t room);
  void Pump();

  SessionLink& link_;
  HttpServer::Impl& server_;
  SessionDrain& drain_;
  std::shared_ptr<IPushSource> source_;
  std::shared_ptr<std::atomic<bool>> wakePending_;
  std::string pending_;
  std::string outgoing_;
  bool chunked_ = true;
  bool writing_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  bool counted_ = false;
};

}  // namespace platform::http::detail
