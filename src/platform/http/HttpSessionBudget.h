#pragma once

// A connection's share of the memory for bodies; not a public header of this layer.

#include <cstddef>

#include "platform/http/HttpServerImpl.h"

namespace platform::http::detail {

// What one body held whole in memory counts against the server's budget of
// all such bodies, and of anonymous ones; given back when the exchange ends.
class SessionBodyBudget {
 public:
  explicit SessionBodyBudget(HttpServer::Impl& server) : server_(server) {}

  // A body of a request without an authenticated user counts against both.
  void Begin(bool anonymous);
  // Counts n more bytes, after `before` bytes of the same body; false when
  // that passes either budget.
  bool Take(std::size_t n, std::size_t before);
  void Release();

 private:
  HttpServer::Impl& server_;
  bool anonymous_ = false;
  std::size_t held_ = 0;
  std::size_t anonymousHeld_ = 0;  // of held_
};

}  // namespace platform::http::detail
