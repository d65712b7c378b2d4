#include "platform/http/HttpSessionPush.h"

#include <mutex>
#include <utility>

#include "platform/http/HttpSession.h"

namespace platform::http::detail {

void SessionPushWriter::Start(Response response) {
  auto& server = session_.Server();
  if (server.streams.fetch_add(1) >= server.options.maxStreams ||
      server.stopping.stop_requested()) {
    server.streams.fetch_sub(1);
    if (const auto held = server.streamsLog.Take()) {
      server.log.Warning(
          "Refused a streamed response: {Streams} streams are open ({Refused} more refused since "
          "the last report)",
          server.streams.load(), *held);
    }
    return session_.WriteText(server.BusyResponse(), false);
  }
  counted_ = true;
  source_ = std::move(response.push);
  chunked_ = session_.Version() >= 11;
  auto head = session_.MakeHead(response);
  if (chunked_) {
    head->chunked(true);
  } else {
    head->keep_alive(false);  // an HTTP/1.0 client learns of the end by the close
  }
  session_.WriteHead(std::move(head), [this] {
    session_.Drain().WatchForDisconnect();
    source_->Start(MakeWake());
    Pump();
  });
}

std::function<void()> SessionPushWriter::MakeWake() {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  wakePending_ = pending;
  // The writer is used only once the connection that owns it was locked.
  return [gate = session_.Server().gate, weak = session_.weak_from_this(), this, pending] {
    if (pending->exchange(true)) return;
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    if (auto self = weak.lock()) {
      // Wakes that come while this one waits out the delay find it pending.
      auto delay =
          std::make_shared<net::steady_timer>(self->Socket().get_executor(), kPushCoalesceDelay);
      delay->async_wait([self = std::move(self), this, delay](beast::error_code) {
        wakePending_->store(false);
        OnWake();
      });
    }
  };
}

void SessionPushWriter::OnWake() {
  if (session_.Closed() || !source_) return;
  if (!writing_) return Pump();
  // Still sending: let the source hand over what fits and drop the rest.
  PullInto(kPushBufferBytes > pending_.size() ? kPushBufferBytes - pending_.size() : 0);
}

void SessionPushWriter::PullInto(std::size_t room) {
  if (ended_) return;
  if (source_->Pull(pending_, room) == IPushSource::Status::Ended) ended_ = true;
}

void SessionPushWriter::Pump() {
  if (session_.Closed() || writing_) return;
  if (pending_.empty()) PullInto(kPushBufferBytes);
  if (!pending_.empty()) {
    outgoing_.swap(pending_);
    pending_.clear();
    writing_ = true;
    session_.ArmWriteTimer();
    const auto onWritten = [self = session_.shared_from_this(), this](beast::error_code ec,
                                                                      std::size_t) {
      session_.Timer().Disarm();
      writing_ = false;
      if (ec) return session_.Close();
      Pump();
    };
    if (chunked_) {
      net::async_write(session_.Socket(), bhttp::make_chunk(net::buffer(outgoing_)), onWritten);
    } else {
      net::async_write(session_.Socket(), net::buffer(outgoing_), onWritten);
    }
    return;
  }
  if (!ended_) return;  // waits for the next wake
  Stop();
  if (!chunked_) return session_.Close();
  writing_ = true;
  session_.ArmWriteTimer();
  net::async_write(session_.Socket(), bhttp::make_chunk_last(),
                   [self = session_.shared_from_this(), this](beast::error_code, std::size_t) {
                     session_.Timer().Disarm();
                     session_.Close();
                   });
}

void SessionPushWriter::Stop() {
  if (source_ && !stopped_) {
    stopped_ = true;
    source_->Stop();
  }
}

void SessionPushWriter::End() {
  Stop();
  if (counted_) session_.Server().streams.fetch_sub(1);
}

}  // namespace platform::http::detail
