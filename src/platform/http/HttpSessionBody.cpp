#include "platform/http/HttpSessionBody.h"

#include <algorithm>
#include <utility>

#include "platform/http/HttpSessionLink.h"

namespace platform::http::detail {
namespace {

// A piece handed to a consumer gathers what has already arrived up to this
// size, so that a fast upload costs few hand-offs and a slow one none extra.
constexpr std::size_t kBodyPieceBytes = 64 * 1024;

}  // namespace

void SessionBodyReader::Reset() {
  expected_ = done_ = false;
  read_ = 0;
  pieceFill_ = 0;
  limit_ = 0;
  End();
}

void SessionBodyReader::Expect(const BodyPlan& plan, const Request& request) {
  request_ = &request;
  expected_ = plan.follows;
  expectContinue_ = plan.expectContinue;
  onPool_ = plan.onPool;
  limit_ = plan.limit;
}

void SessionBodyReader::Take(std::shared_ptr<IBodyConsumer> consumer, bool pending) {
  consumer_ = std::move(consumer);
  if (!pending) {
    done_ = !expected_;
    return Finish();
  }
  Begin();
}

void SessionBodyReader::End() {
  consumer_.reset();
  request_ = nullptr;
  whole_ = {};
  ReleaseBudget();
}

void SessionBodyReader::Begin() {
  start_ = Clock::now();
  budget_.Begin(!request_->user.IsAuthenticated());
  const auto declared = link_.Parser().content_length();
  if (declared && *declared > limit_) return Fail(413);
  if (!expectContinue_) return ReadPiece();
  auto answer = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
  link_.ArmWriteTimer();
  bhttp::async_write(link_.Socket(), *answer,
                     [this, hold = link_.Hold(), answer](beast::error_code ec, std::size_t) {
                       link_.Timer().Disarm();
                       if (link_.Closed()) return;
                       if (ec) return Fail(0);
                       ReadPiece();
                     });
}

void SessionBodyReader::ReadPiece() {
  auto& parser = link_.Parser();
  if (parser.is_done()) {
    done_ = true;
    return Finish();
  }
  chunk_.resize(consumer_->TakesPieces() ? kBodyPieceBytes : kBodyChunkBytes);
  auto& body = parser.get().body();
  body.data = chunk_.data() + pieceFill_;
  body.size = chunk_.size() - pieceFill_;
  // The rate is owed from the end of the grace period on: by then the body
  // must have grown by the minimum rate for every second since.
  const auto& options = server_.options;
  const auto rate = std::max<std::size_t>(1, options.minBodyBytesPerSecond);
  const auto owed = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(read_ + 1) / rate));
  const auto rateDue = start_ + options.bodyGracePeriod + owed;
  const auto stallDue = Clock::now() + options.bodyStallTimeout;
  rateMissed_ = false;
  link_.Timer().Arm(std::min(rateDue, stallDue), [this] {
    rateMissed_ = true;
    beast::error_code ignored;
    link_.Socket().cancel(ignored);
  });
  bhttp::async_read_some(
      link_.Socket(), link_.Buffer(), parser,
      [this, hold = link_.Hold()](beast::error_code ec, std::size_t) { OnPiece(ec); });
}

void SessionBodyReader::OnPiece(beast::error_code ec) {
  link_.Timer().Disarm();
  auto& parser = link_.Parser();
  auto& body = parser.get().body();
  const std::size_t n = chunk_.size() - pieceFill_ - body.size;
  body.data = nullptr;
  body.size = 0;
  if (link_.Closed()) return;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (rateMissed_) return Fail(408);
  if (ec == bhttp::error::body_limit) return Fail(413);
  if (ec) return Fail(IsHttpError(ec) && ec != bhttp::error::partial_message ? 400 : 0);
  read_ += n;
  if (read_ > limit_) return Fail(413);
  if (parser.is_done()) done_ = true;
  if (consumer_->TakesPieces()) {
    pieceFill_ += n;
    beast::error_code ignored;
    const bool more = link_.Buffer().size() > 0 || link_.Socket().available(ignored) > 0;
    if (!done_ && pieceFill_ < chunk_.size() && more) return ReadPiece();
    if (pieceFill_ > 0) return ConsumePiece(std::exchange(pieceFill_, 0));
  } else if (n > 0) {
    if (!budget_.Take(n, read_ - n)) {
      if (const auto held = server_.bodyMemoryLog.Take()) {
        server_.log.Warning(
            "Refused the body of {Method} {Path} from {IpAddress}: the bodies in memory are at "
            "their limit ({Refused} more refused since the last report)",
            request_->method, request_->path, link_.Remote(), *held);
      }
      return Fail(503);
    }
    whole_.append(chunk_.data(), n);
  }
  if (done_) return Finish();
  ReadPiece();
}

void SessionBodyReader::ReleaseBudget() { budget_.Release(); }

template <class Work, class Then>
void SessionBodyReader::OffThread(Work work, Then then) {
  if (!onPool_) return then(work());
  auto job = [this, hold = link_.Hold(), work = std::move(work), then = std::move(then)]() mutable {
    auto result = work();
    net::post(link_.Socket().get_executor(),
              [this, hold = std::move(hold), result = std::move(result),
               then = std::move(then)]() mutable {
                if (!link_.Closed()) then(std::move(result));
              });
  };
  if (!server_.waitingHandlers->TryPost(std::move(job))) {
    if (server_.busyLog.Take()) {
      server_.log.Warning("Refused the body of {Method} {Path}: every handler is busy",
                          request_->method, request_->path);
    }
    Fail(503);
  }
}

void SessionBodyReader::ConsumePiece(std::size_t n) {
  // The next read waits for this piece to be taken: the client's bytes pile
  // up in its own socket buffer, not here.
  OffThread(
      [this, n] {
        try {
          consumer_->Consume({chunk_.data(), n});
          return true;
        } catch (const std::exception& e) {
          LogError(e, "Unhandled error while answering {Method} {Path}");
          return false;
        }
      },
      [this](bool taken) {
        if (!taken) return Fail(500);
        if (done_) return Finish();
        ReadPiece();
      });
}

void SessionBodyReader::Finish() {
  OffThread(
      [this] {
        try {
          return consumer_->Finish(std::exchange(whole_, {}));
        } catch (const std::exception& e) {
          LogError(e, "Unhandled error while answering {Method} {Path}");
          return Response::Status(500);
        }
      },
      [this](Response response) { link_.Events().Respond(std::move(response)); });
}

void SessionBodyReader::Fail(int status) {
  if (status == 0 || !consumer_) return link_.Close();
  Response response;
  try {
    response = consumer_->Fail(status);
  } catch (const std::exception& e) {
    LogError(e, "Unhandled error while refusing {Method} {Path}");
    response = Response::Status(status);
  }
  if (response.status == 503) server_.DressBusy(response);
  link_.Events().RespondAndClose(std::move(response));
}

void SessionBodyReader::LogError(const std::exception& e, std::string_view text) const {
  server_.log.Error(e, text, request_->method, request_->path);
}

}  // namespace platform::http::detail
