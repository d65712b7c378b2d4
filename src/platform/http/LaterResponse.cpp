#include "platform/http/LaterResponse.h"

#include <utility>

namespace platform::http {

void LaterResponse::Give(Response response) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    answer_ = std::move(response);
    ready = std::exchange(ready_, nullptr);
  }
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
  Response answer;
  {
    std::lock_guard lock(mutex_);
    if (!answer_) return Response::Status(500);
    answer = std::move(*answer_);
    answer_.reset();
  }
  for (auto& step : std::exchange(steps_, {})) answer = step(std::move(answer));
  return answer;
}

LaterAnswer::~LaterAnswer() {
  if (later_) later_->Give(Response::Status(500));
}

void LaterAnswer::Give(Response response) {
  if (const auto later = std::exchange(later_, nullptr)) later->Give(std::move(response));
}

}  // namespace platform::http
