#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

namespace platform::http {

// Why a request body could not be read; the status is the answer to give.
class BodyReadError : public std::runtime_error {
 public:
  BodyReadError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  // 413 too large, 408 too slow, 400 malformed, 503 no memory budget left;
  // 0 when the client went away (nothing is answered then).
  int Status() const { return status_; }

 private:
  int status_;
};

// The body of one request, read from the connection on demand. Reading
// blocks the calling handler thread, never an I/O thread; the first read
// answers a client's "Expect: 100-continue".
class IRequestBody {
 public:
  virtual ~IRequestBody() = default;
  // Reads the next bytes into `buffer`; 0 once the body is complete. Throws
  // BodyReadError when the body is too large, too slow, malformed or the
  // client left.
  virtual std::size_t Read(std::span<char> buffer) = 0;
};

// The whole body as text (for a buffered route); throws BodyReadError.
std::string ReadWholeBody(IRequestBody& body);

}  // namespace platform::http
