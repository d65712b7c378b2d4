/*
 * Streams a body that its source offers piece by piece. Admission takes a place in the server's
 * count, the head goes out, and then a loop pulls bytes into one buffer and writes them from
 * another, one write at a time. A wake from another thread is moved to the connection's executor
 * before it touches the writer, and it restarts the loop when no write is under way. The end of
 * the body is marked by a last chunk or, for HTTP/1.0, by the close.
 */
#include "platform/http/HttpSessionPush.h"

#include <mutex>
#include <utility>

#include "platform/http/HttpLimits.h"

namespace platform::http::detail {

bool SessionPushWriter::Admit() {
  // Adds first and compares the old count, so two threads cannot both take the last place: with a
  // limit of 2, old counts 0 and 1 pass, while 2 is refused and given back.
  if (server_.streams.fetch_add(1) >= server_.options.maxStreams ||
      server_.stopping.stop_requested()) {
    server_.streams.fetch_sub(1);
    if (const auto held = server_.streamsLog.Take()) {
      server_.log.Warning(
          "Refused a streamed response: {Streams} streams are open ({Refused} more refused since "
          "the last report)",
          server_.streams.load(), *held);
    }
    return false;
  }
  counted_ = true;
  return true;
}

void SessionPushWriter::Start(Response response, unsigned version) {
  source_ = std::move(response.push);
  chunked_ = version >= 11;
  auto head = MakeHead(response, version);
  if (chunked_) {
    head->chunked(true);
  } else {
    head->keep_alive(false);  // an HTTP/1.0 client learns of the end by the close
  }
  link_.WriteHead(std::move(head), [this] {
    drain_.WatchForDisconnect();
    source_->Start(MakeWake());
    Pump();
  });
}

std::function<void()> SessionPushWriter::MakeWake() {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  wakePending_ = pending;
  // The writer is used only once the connection that owns it was locked.
  return [gate = server_.gate, weak = link_.Watch(), this, pending] {
    if (pending->exchange(true)) return;
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    if (auto owner = weak.lock()) {
      // Wakes that come while this one waits out the delay find it pending.
      auto delay =
          std::make_shared<net::steady_timer>(link_.Socket().get_executor(), kPushCoalesceDelay);
      delay->async_wait([owner = std::move(owner), this, delay](beast::error_code) {
        // Cleared before the pull, so that a wake during it schedules another round instead of
        // being lost.
        wakePending_->store(false);
        OnWake();
      });
    }
  };
}

void SessionPushWriter::OnWake() {
  if (link_.Closed() || !source_) return;
  if (!writing_) return Pump();
  // Still sending: let the source hand over what fits and drop the rest.
  PullInto(kPushBufferBytes > pending_.size() ? kPushBufferBytes - pending_.size() : 0);
}

void SessionPushWriter::PullInto(std::size_t room) {
  if (ended_) return;
  if (source_->Pull(pending_, room) == IPushSource::Status::Ended) ended_ = true;
}

void SessionPushWriter::Pump() {
  if (link_.Closed() || writing_) return;
  if (pending_.empty()) PullInto(kPushBufferBytes);
  if (!pending_.empty()) {
    // The write refers to outgoing_'s bytes until it completes, so later pulls go to pending_,
    // which holds the previous piece after the swap and must be emptied.
    outgoing_.swap(pending_);
    pending_.clear();
    writing_ = true;
    link_.ArmWriteTimer();
    const auto onWritten = [this, hold = link_.Hold()](beast::error_code ec, std::size_t) {
      link_.Timer().Disarm();
      writing_ = false;
      if (ec) return link_.Close();
      Pump();
    };
    if (chunked_) {
      net::async_write(link_.Socket(), bhttp::make_chunk(net::buffer(outgoing_)), onWritten);
    } else {
      net::async_write(link_.Socket(), net::buffer(outgoing_), onWritten);
    }
    return;
  }
  if (!ended_) return;  // waits for the next wake
  Stop();
  if (!chunked_) return link_.Close();
  // Stays set until the close, so that a late wake cannot start another write beside the last
  // chunk.
  writing_ = true;
  link_.ArmWriteTimer();
  net::async_write(link_.Socket(), bhttp::make_chunk_last(),
                   [this, hold = link_.Hold()](beast::error_code, std::size_t) {
                     link_.Timer().Disarm();
                     link_.Close();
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
  if (counted_) server_.streams.fetch_sub(1);
}

}  // namespace platform::http::detail
