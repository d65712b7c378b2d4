/*
 * Passes an answer from whichever thread has it to the connection that waits. Give and OnReady
 * meet under the mutex, and the later of the two runs the ready callback, in either order once.
 * Take then builds the answer and runs it through the steps, a 500 included.
 */
#include "platform/http/LaterResponse.h"

#include <exception>
#include <utility>

namespace platform::http {

void LaterResponse::Give(Response response) {
  // std::function needs a copyable target, so the response sits behind a shared_ptr and can be
  // moved out when built.
  Give([answer = std::make_shared<Response>(std::move(response))] { return std::move(*answer); });
}

void LaterResponse::Give(std::function<Response()> build) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    build_ = std::move(build);
    ready = std::exchange(ready_, nullptr);
  }
  // Runs outside the lock, because the callback may call Take, which locks the same mutex.
  if (ready) ready();
}

void LaterResponse::Then(std::function<Response(Response)> step) {
  steps_.push_back(std::move(step));
}

void LaterResponse::OnReady(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!given_) {
      ready_ = std::move(ready);
      return;
    }
  }
  ready();
}

Response LaterResponse::Take() {
  std::function<Response()> build;
  {
    std::lock_guard lock(mutex_);
    build = std::exchange(build_, nullptr);
  }
  Response answer = Response::Status(500);
  if (build) {
    try {
      answer = build();
    } catch (const std::exception&) {
      answer = Response::Status(500);
    }
  }
  for (auto& step : std::exchange(steps_, {})) answer = step(std::move(answer));
  return answer;
}

LaterAnswer::~LaterAnswer() {
  if (later_) later_->Give(Response::Status(500));
}

void LaterAnswer::Give(Response response) {
  // Emptying later_ makes a second Give, and the destructor's 500, do nothing.
  if (const auto later = std::exchange(later_, nullptr)) later->Give(std::move(response));
}

void LaterAnswer::Give(std::function<Response()> build) {
  if (const auto later = std::exchange(later_, nullptr)) later->Give(std::move(build));
}

}  // namespace platform::http
