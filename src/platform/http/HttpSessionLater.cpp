#include "platform/http/HttpSessionLater.h"

#include <utility>

#include "platform/http/HttpLimits.h"

namespace platform::http::detail {

void SessionLaterAnswer::Await(std::shared_ptr<LaterResponse> later) {
  awaited_ = later;
  // The timer's wait holds the connection until the answer comes.
  link_.Timer().Arm(Clock::now() + kMaxLaterAnswerWait, [this] {
    awaited_.reset();
    server_.log.Error(
        "An answer given later did not come within {Seconds} s; answering 500",
        std::chrono::duration_cast<std::chrono::seconds>(kMaxLaterAnswerWait).count());
    link_.Events().RespondAndClose(Response::Status(500));
  });
  // The giver's thread may run it after the server stopped: the gate keeps it from posting
  // into a context that is gone, and it holds the connection only once it is posted.
  const LaterResponse* key = later.get();
  later->OnReady([gate = server_.gate, weak = link_.Watch(), this, key] {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    if (auto owner = weak.lock()) {
      net::post(link_.Socket().get_executor(),
                [this, owner = std::move(owner), key] { OnReady(key); });
    }
  });
}

void SessionLaterAnswer::OnReady(const LaterResponse* ready) {
  if (awaited_.get() != ready || link_.Closed()) return;
  const auto later = std::exchange(awaited_, nullptr);
  link_.Timer().Disarm();
  link_.Events().Respond(later->Take());
}

}  // namespace platform::http::detail
