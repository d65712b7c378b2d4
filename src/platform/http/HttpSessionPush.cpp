// A connection's pushed body: sent as its source offers it, woken from other
// threads, with a bounded buffer and the client's departure watched.
#include "platform/http/HttpSession.h"

namespace platform::http::detail {

// ---- pushed body
void Session::StartPush(Response response) {
  if (server_.streams.fetch_add(1) >= server_.options.maxStreams ||
      server_.stopping.stop_requested()) {
    server_.streams.fetch_sub(1);
    if (const auto held = server_.streamsLog.Take()) {
      server_.log.Warning(
          "Refused a streamed response: {Streams} streams are open ({Refused} more refused since "
          "the last report)",
          server_.streams.load(), *held);
    }
    return WriteText(server_.BusyResponse(), false);
  }
  streamCounted_ = true;
  push_ = std::move(response.push);
  chunked_ = version_ >= 11;
  auto head = std::make_shared<bhttp::response<bhttp::empty_body>>(
      static_cast<bhttp::status>(response.status), version_);
  CopyHeaders(response, *head, true);
  if (chunked_) {
    head->chunked(true);
  } else {
    head->keep_alive(false);  // an HTTP/1.0 client learns of the end by the close
  }
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
  ArmWriteTimer();
  bhttp::async_write_header(
      socket_, *serializer,
      [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
        self->timer_.Disarm();
        if (ec) return self->Close();
        self->WatchForDisconnect();
        self->push_->Start(self->MakeWake());
        self->PumpPush();
      });
}

std::function<void()> Session::MakeWake() {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  wakePending_ = pending;
  return [gate = server_.gate, weak = weak_from_this(), pending] {
    if (pending->exchange(true)) return;
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    if (auto self = weak.lock()) {
      // Wakes that come while this one waits out the delay find it pending.
      auto delay =
          std::make_shared<net::steady_timer>(self->socket_.get_executor(), kPushCoalesceDelay);
      delay->async_wait([self = std::move(self), delay](beast::error_code) {
        self->wakePending_->store(false);
        self->OnWake();
      });
    }
  };
}

void Session::OnWake() {
  if (closed_ || !push_) return;
  if (!pushWriting_) return PumpPush();
  // Still sending: let the source hand over what fits and drop the rest.
  PullInto(kPushBufferBytes > pending_.size() ? kPushBufferBytes - pending_.size() : 0);
}

void Session::PullInto(std::size_t room) {
  if (pushEnded_) return;
  if (push_->Pull(pending_, room) == IPushSource::Status::Ended) pushEnded_ = true;
}

void Session::PumpPush() {
  if (closed_ || pushWriting_) return;
  if (pending_.empty()) PullInto(kPushBufferBytes);
  if (!pending_.empty()) {
    pushOutgoing_.swap(pending_);
    pending_.clear();
    pushWriting_ = true;
    ArmWriteTimer();
    const auto onWritten = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->timer_.Disarm();
      self->pushWriting_ = false;
      if (ec) return self->Close();
      self->PumpPush();
    };
    if (chunked_) {
      net::async_write(socket_, bhttp::make_chunk(net::buffer(pushOutgoing_)), onWritten);
    } else {
      net::async_write(socket_, net::buffer(pushOutgoing_), onWritten);
    }
    return;
  }
  if (!pushEnded_) return;  // waits for the next wake
  StopPush();
  if (!chunked_) return Close();
  pushWriting_ = true;
  ArmWriteTimer();
  net::async_write(socket_, bhttp::make_chunk_last(),
                   [self = shared_from_this()](beast::error_code, std::size_t) {
                     self->timer_.Disarm();
                     self->Close();
                   });
}

void Session::WatchForDisconnect() {
  socket_.async_read_some(net::buffer(probe_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->WatchForDisconnect();
                          });
}

void Session::StopPush() {
  if (push_ && !pushStopped_) {
    pushStopped_ = true;
    push_->Stop();
  }
}

}  // namespace platform::http::detail
