#pragma once

// What a connection's parts report back to the connection; not a public
// header of this layer.

#include <boost/beast/core/error.hpp>

#include "platform/http/Response.h"

namespace platform::http::detail {

// The parts (SessionHeadWait, SessionBodyReader, SessionLaterAnswer,
// SessionFileWriter, SessionPushWriter, SessionDrain) do one job each on the connection's
// thread and tell the connection what came of it here; they never reach into
// the connection itself, so that each can run beside a stand-in.
class ISessionEvents {
 public:
  // A request head is in the link's parser, or its read failed (`ec`); never
  // told once the connection has closed.
  virtual void OnHead(boost::beast::error_code ec) = 0;
  // The exchange's answer: the connection sends it.
  virtual void Respond(Response response) = 0;
  // The same, and the connection ends after the answer.
  virtual void RespondAndClose(Response response) = 0;
  // The whole answer was sent; `keep` waits for the next request.
  virtual void FinishExchange(bool keep) = 0;
  // The connection is closing: whatever the parts hold outside it goes now
  // (a listing, a stream's source), not when the connection is freed.
  virtual void OnClose() = 0;

 protected:
  ~ISessionEvents() = default;
};

}  // namespace platform::http::detail
