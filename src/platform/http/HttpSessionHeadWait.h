#pragma once

// A connection's wait for its request heads; not a public header of this layer.

#include <cstdint>
#include <string>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionLink.h"

namespace platform::http::detail {

// Reads each request head into a fresh parser within its deadline, and tells
// the link's events (OnHead). Until its first head a connection is listed
// among those without one (HeadlessConnections), so that a newcomer may
// displace it, and every few seconds it is asked whether it has waited too
// long for a server near its cap: a connection still owed its first answer
// is refused with 503 (RefuseConnection), a kept-alive one is closed.
class SessionHeadWait {
 public:
  // `source` (SourceKey of the remote address) outlives the wait.
  SessionHeadWait(SessionLink& link, HttpServer::Impl& server, const std::string& source);
  ~SessionHeadWait();
  SessionHeadWait(const SessionHeadWait&) = delete;
  SessionHeadWait& operator=(const SessionHeadWait&) = delete;

  // Lists the new connection; false, and the connection refused and closed,
  // when its source holds its bound of incomplete heads.
  bool Admit();
  // Waits for the next request head: the connection's first when `first`,
  // else the one after an answer, within the keep-alive timeout.
  void Read(bool first);
  // Off the listing (idempotent): the head came, or the connection closes.
  void Unlist();

 private:
  // The first bytes of a connection are read on their own, so that the
  // listing knows its head has begun.
  void ReadFirstBytes();
  void ReadRestOfHead();
  void OnHead(beast::error_code ec);
  // Wakes every few seconds: a connection that has not sent its head by then
  // is let go while the server is near its cap, any other at its deadline.
  void ArmTimer();
  // False when the source holds its bound of incomplete heads.
  bool List();
  void OnDisplaced(bool started);
  // Answers 503 with Retry-After to a connection let go before its first
  // request was read, and closes it.
  void Refuse();

  SessionLink& link_;
  HttpServer::Impl& server_;
  const std::string& source_;
  bool first_ = true;  // no head read yet
  std::uint64_t listedId_ = 0;
  Clock::time_point waitStart_{};
  Clock::time_point deadline_{};
};

}  // namespace platform::http::detail
