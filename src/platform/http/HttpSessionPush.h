#pragma once

// A connection's pushed body; not a public header of this layer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/PushSource.h"
#include "platform/http/Response.h"

namespace platform::http::detail {

class Session;

// Sends a pushed body as its source offers it, woken from other threads, with
// a bounded buffer; the client's departure is watched meanwhile. The stream
// holds a place among the server's streams until the connection ends.
class SessionPushWriter {
 public:
  explicit SessionPushWriter(Session& session) : session_(session) {}

  // Refused with the busy answer when the server has all the streams it
  // allows, or is stopping.
  void Start(Response response);
  // Lets go of the source (once); the connection is closing.
  void Stop();
  // Stops, and gives back the stream's place; the connection has ended.
  void End();

 private:
  std::function<void()> MakeWake();
  void OnWake();
  void PullInto(std::size_t room);
  void Pump();

  Session& session_;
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
