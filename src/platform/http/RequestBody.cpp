/*
 * Collects a request body in pieces of up to 16 KiB until a read returns 0.
 */
#include "platform/http/RequestBody.h"

#include <array>

namespace platform::http {

std::string ReadWholeBody(IRequestBody& body) {
  std::string text;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    const std::size_t n = body.Read(chunk);
    if (n == 0) return text;
    text.append(chunk.data(), n);
  }
}

}  // namespace platform::http
