#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform::http {

// The producer of a pushed (chunked) response body, such as server-sent
// events. The connection pulls from it on its I/O thread whenever it can
// send more, so a waiting stream holds no thread, and it offers at most a
// bounded amount at a time, so a client that stops reading costs a bounded
// buffer: what the source cannot hand over is its to drop (and to report).
class IPushSource {
 public:
  virtual ~IPushSource() = default;

  // Called once on the connection's thread before the first Pull. `wake` may
  // be called from any thread at any time; it only schedules a Pull, and does
  // nothing once the connection has ended.
  virtual void Start(std::function<void()> wake) = 0;

  enum class Status {
    Open,   // may produce more later; the connection waits for `wake`
    Ended,  // nothing more will come; the body ends after what was appended
  };
  // Appends what is ready to `out`, at most `room` bytes (one item larger
  // than `room` may be given alone when `out` is empty). Called on the
  // connection's thread, also while earlier data is still being sent.
  virtual Status Pull(std::string& out, std::size_t room) = 0;

  // The connection ended (client gone, write failed, server stopping): let go
  // of what feeds the source. Called once, on any thread; no Pull follows.
  virtual void Stop() = 0;
};

}  // namespace platform::http
