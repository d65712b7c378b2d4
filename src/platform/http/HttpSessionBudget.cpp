#include "platform/http/HttpSessionBudget.h"

#include <algorithm>
#include <utility>

namespace platform::http::detail {

void SessionBodyBudget::Begin(bool anonymous) { anonymous_ = anonymous; }

bool SessionBodyBudget::Take(std::size_t n, std::size_t before) {
  held_ += n;
  bool over =
      server_.bufferedBodyBytes.fetch_add(n) + n > server_.options.maxBufferedBodyBytesInFlight;
  if (anonymous_) {
    const std::size_t uncounted = before < kUncountedAnonymousBodyBytes
                                      ? std::min(n, kUncountedAnonymousBodyBytes - before)
                                      : 0;
    const std::size_t counted = n - uncounted;
    anonymousHeld_ += counted;
    if (counted > 0 && server_.anonymousBodyBytes.fetch_add(counted) + counted >
                           server_.options.maxAnonymousBufferedBodyBytesInFlight)
      over = true;
  }
  return !over;
}

void SessionBodyBudget::Release() {
  if (anonymousHeld_ > 0) server_.anonymousBodyBytes.fetch_sub(std::exchange(anonymousHeld_, 0));
  if (held_ == 0) return;
  server_.bufferedBodyBytes.fetch_sub(held_);
  held_ = 0;
}

}  // namespace platform::http::detail
