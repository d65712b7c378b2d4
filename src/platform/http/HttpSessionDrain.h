#pragma once

// What a connection reads only to drop; not a public header of this layer.

#include <array>
#include <cstddef>

#include "platform/http/HttpSessionLink.h"

namespace platform::http::detail {

inline constexpr std::size_t kProbeBytes = 4096;

// Reads what the client sends once none of it is read as a request, and
// drops it; the client's end (or a failed read) closes the connection.
class SessionDrain {
 public:
  explicit SessionDrain(SessionLink& link) : link_(link) {}

  // The client may still be sending the body we refused: take it and drop it
  // for a moment so that our answer is read instead of lost to a reset.
  void Linger();
  // Anything the client sends during a stream is ignored; its end means it left.
  void WatchForDisconnect();

 private:
  void Discard();

  SessionLink& link_;
  std::size_t lingered_ = 0;
  std::array<char, kProbeBytes> probe_{};
};

}  // namespace platform::http::detail
