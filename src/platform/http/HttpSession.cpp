// One connection: head, plan, handler (here or on a pool), body on demand, response.
#include <array>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/TransferEncoding.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBodyWaitSlice{50};
constexpr std::chrono::milliseconds kMinTimerSlice{10};
constexpr std::size_t kProbeBytes = 4096;
constexpr std::size_t kBodyChunkBytes = 16 * 1024;

// One body read's outcome, handed from the connection's thread to the handler's.
struct BodyChunk {
  std::size_t bytes = 0;
  std::optional<int> errorStatus;  // set on failure (0: the client left)
  std::string what;
};

class Session;

class SessionBody final : public IRequestBody {
 public:
  explicit SessionBody(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::size_t Read(std::span<char> buffer) override;

 private:
  std::shared_ptr<Session> session_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        remote_(std::move(remote)),
        buffer_(server.options.maxHeaderBytes + kBodyChunkBytes) {}

  ~Session() {
    StopPush();
    ReleaseBudget();
    if (streamCounted_) server_.streams.fetch_sub(1);
    server_.limits->Release(remote_);
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(true); });
  }

  // Called on a handler thread; the read itself runs on the connection's
  // thread into the session's own chunk, so an abandoned wait leaves no
  // operation writing into the caller's memory.
  BodyChunk ReadBody(std::size_t want) {
    auto done = std::make_shared<std::promise<BodyChunk>>();
    auto future = done->get_future();
    net::post(socket_.get_executor(),
              [self = shared_from_this(), want, done] { self->ReadBodyOnStrand(want, done); });
    while (future.wait_for(kBodyWaitSlice) != std::future_status::ready) {
      if (server_.stopping.stop_requested()) {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
        return {0, 0, "the server is stopping"};
      }
    }
    return future.get();
  }
  const std::vector<char>& BodyBuffer() const { return bodyChunk_; }

 private:
  // ---- timer: one per connection, each use stamped so a late expiry of an
  // earlier use does nothing.
  template <class OnExpiry>
  void ArmTimer(Clock::time_point at, OnExpiry onExpiry) {
    const auto stamp = ++timerStamp_;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), stamp, onExpiry](const boost::system::error_code& ec) {
          if (ec || stamp != self->timerStamp_ || self->closed_) return;
          onExpiry(*self);
        });
  }
  void DisarmTimer() {
    ++timerStamp_;
    timer_.cancel();
  }
  void ArmWriteTimer() {
    ArmTimer(Clock::now() + server_.options.writeTimeout, [](Session& s) { s.Close(); });
  }

  // ---- request head
  void ReadHead(bool first) {
    ResetExchange();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    headWaitStart_ = Clock::now();
    headDeadline_ = headWaitStart_ +
                    (first ? server_.options.headersTimeout : server_.options.keepAliveTimeout);
    ArmHeadTimer();
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  // Wakes every few seconds: a connection that has not sent its head by then
  // is let go while the server is near its cap, any other at its deadline.
  void ArmHeadTimer() {
    const auto now = Clock::now();
    const auto slice =
        std::min<Clock::duration>(server_.options.busyHeadersTimeout, headDeadline_ - now);
    ArmTimer(now + std::max<Clock::duration>(slice, kMinTimerSlice), [](Session& s) {
      const auto at = Clock::now();
      const bool waitedLong = at - s.headWaitStart_ >= s.server_.options.busyHeadersTimeout;
      if (at >= s.headDeadline_ || (waitedLong && s.server_.limits->Busy())) return s.Close();
      s.ArmHeadTimer();
    });
  }

  void OnHead(beast::error_code ec) {
    DisarmTimer();
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == net::error::no_buffer_space ||
          ec == bhttp::error::buffer_overflow)
        return WriteErrorAndClose(431);
      if (ec == bhttp::error::body_limit) return WriteErrorAndClose(413);
      if (IsHttpError(ec) && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message)
        return WriteErrorAndClose(400);
      return Close();
    }
    auto& head = parser_->get();
    std::vector<std::string_view> codings;
    for (const auto& field : head) {
      if (field.name() == bhttp::field::transfer_encoding) codings.push_back(field.value());
    }
    const int refusal =
        TransferEncodingRefusal(head.version(), codings, head.count(bhttp::field::content_length));
    if (refusal != 0) return WriteErrorAndClose(refusal);
    Dispatch();
  }

  static bool IsHttpError(beast::error_code ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
  }

  // ---- dispatch to a handler pool
  void Dispatch() {
    auto& head = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(head.method_string());
    request->target = std::string(head.target());
    const auto q = request->target.find('?');
    request->path = request->target.substr(0, q);
    if (q != std::string::npos) request->query = request->target.substr(q + 1);
    for (const auto& field : head)
      request->headers.Add(std::string(field.name_string()), std::string(field.value()));
    request->remoteAddress = remote_;
    request->aborted = server_.stopping.get_token();
    version_ = head.version();
    keepAlive_ = head.keep_alive();
    isHead_ = head.method() == bhttp::verb::head;
    expectContinue_ = beast::iequals(head[bhttp::field::expect], "100-continue");
    bodyExpected_ = !parser_->is_done();
    request->hasBody = bodyExpected_;

    const bool planned = static_cast<bool>(server_.planner);
    RequestPlan plan{false, BodyMode::Buffered, server_.options.maxBodyBytes};
    if (planned) {
      try {
        plan = server_.planner(*request);
      } catch (const std::exception& e) {
        server_.log.Error(e, "Planning failed for {Method} {Path}", request->method, request->path);
        plan = {};
      }
    }
    if (bodyExpected_ && plan.bodyMode != BodyMode::None) {
      bodyLimit_ = std::min(plan.bodyLimit, server_.options.maxBodyBytes);
      bodyBuffered_ = plan.bodyMode == BodyMode::Buffered;
      request->bodyReader = std::make_shared<SessionBody>(shared_from_this());
    }
    const bool readFirst = !planned && request->bodyReader;
    // A planned request that neither waits nor reads a body is answered here,
    // on the connection's thread: a pool would cost two thread hand-offs.
    if (planned && !plan.mayWait && !request->bodyReader) {
      return Respond(RunHandler(*request, false));
    }
    auto job = [self = shared_from_this(), request, readFirst]() mutable {
      Response response = self->RunHandler(*request, readFirst);
      request.reset();
      net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
        self->Respond(std::move(response));
      });
    };
    if (!server_.waitingHandlers->TryPost(std::move(job))) {
      server_.log.Warning("Refused {Method} {Path}: every handler is busy", request->method,
                          request->path);
      keepAlive_ = false;
      Respond(Response::Status(503));
    }
  }

  Response RunHandler(Request& request, bool readFirst) {
    try {
      if (readFirst) {
        try {
          request.body = ReadWholeBody(*request.bodyReader);
          request.bodyReader.reset();
        } catch (const BodyReadError& e) {
          return Response::Status(e.Status() != 0 ? e.Status() : 400);
        }
      }
      return server_.handler(request);
    } catch (const std::exception& e) {
      server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request.method,
                        request.path);
      return Response::Status(500);
    }
  }

  // ---- body, on the connection's thread
  void ReadBodyOnStrand(std::size_t want, const std::shared_ptr<std::promise<BodyChunk>>& done) {
    if (closed_) return done->set_value({0, 0, "the client left"});
    if (bodyFailure_) return done->set_value(*bodyFailure_);
    if (bodyDone_ || parser_->is_done()) {
      bodyDone_ = true;
      return done->set_value({});
    }
    if (!bodyStarted_) {
      bodyStarted_ = true;
      bodyStart_ = Clock::now();
      const auto declared = parser_->content_length();
      if (declared && *declared > bodyLimit_) return FailBody(done, 413, "the body is too large");
      if (expectContinue_) {
        auto answer =
            std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
        ArmWriteTimer();
        return bhttp::async_write(
            socket_, *answer,
            [self = shared_from_this(), answer, want, done](beast::error_code ec, std::size_t) {
              self->DisarmTimer();
              if (ec) return self->FailBody(done, 0, "the client left");
              self->ContinueBodyRead(want, done);
            });
      }
    }
    ContinueBodyRead(want, done);
  }

  void ContinueBodyRead(std::size_t want, const std::shared_ptr<std::promise<BodyChunk>>& done) {
    bodyChunk_.resize(std::max<std::size_t>(1, std::min(want, kBodyChunkBytes)));
    auto& body = parser_->get().body();
    body.data = bodyChunk_.data();
    body.size = bodyChunk_.size();
    // The rate is owed from the end of the grace period on: by then the body
    // must have grown by the minimum rate for every second since.
    const auto rate = std::max<std::size_t>(1, server_.options.minBodyBytesPerSecond);
    const auto owed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bodyRead_ + 1) / rate));
    rateMissed_ = false;
    ArmTimer(bodyStart_ + server_.options.bodyGracePeriod + owed, [](Session& s) {
      s.rateMissed_ = true;
      beast::error_code ignored;
      s.socket_.cancel(ignored);
    });
    // Some progress is enough: the caller gets each piece as it arrives.
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
                             self->OnBodyRead(ec, done);
                           });
  }

  void OnBodyRead(beast::error_code ec, const std::shared_ptr<std::promise<BodyChunk>>& done) {
    DisarmTimer();
    auto& body = parser_->get().body();
    const std::size_t n = bodyChunk_.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (rateMissed_) return FailBody(done, 408, "the body arrives too slowly");
    if (ec == bhttp::error::body_limit) return FailBody(done, 413, "the body is too large");
    if (ec) {
      if (IsHttpError(ec) && ec != bhttp::error::partial_message)
        return FailBody(done, 400, "the body is malformed");
      return FailBody(done, 0, "the client left");
    }
    bodyRead_ += n;
    if (bodyRead_ > bodyLimit_) return FailBody(done, 413, "the body is too large");
    if (bodyBuffered_) {
      budgetHeld_ += n;
      if (server_.bufferedBodyBytes.fetch_add(n) + n > server_.options.maxBufferedBodyBytesInFlight)
        return FailBody(done, 503, "the server holds too many request bodies");
    }
    if (parser_->is_done()) bodyDone_ = true;
    if (n == 0 && !bodyDone_) return ContinueBodyRead(bodyChunk_.size(), done);
    done->set_value({n, std::nullopt, {}});
  }

  void FailBody(const std::shared_ptr<std::promise<BodyChunk>>& done, int status,
                const char* what) {
    bodyFailure_ = BodyChunk{0, status, what};
    keepAlive_ = false;
    done->set_value(*bodyFailure_);
  }

  void ReleaseBudget() {
    if (budgetHeld_ == 0) return;
    server_.bufferedBodyBytes.fetch_sub(budgetHeld_);
    budgetHeld_ = 0;
  }

  void ResetExchange() {
    bodyExpected_ = bodyStarted_ = bodyDone_ = bodyBuffered_ = false;
    bodyFailure_.reset();
    bodyRead_ = 0;
    bodyLimit_ = 0;
    ReleaseBudget();
  }

  // ---- response, on the connection's thread
  template <class Message>
  static void CopyHeaders(const Response& response, Message& message, bool skipLength) {
    for (const auto& [name, value] : response.headers.Fields()) {
      if (skipLength && beast::iequals(name, "Content-Length")) continue;
      message.insert(name, value);
    }
  }

  void Respond(Response response) {
    if (closed_) return;
    ReleaseBudget();
    // A body the handler left unread cannot be told apart from the next
    // request; it is read and dropped after the answer, and the connection ends.
    const bool bodyPending = bodyExpected_ && !bodyDone_;
    const bool clientLeft = bodyFailure_ && bodyFailure_->errorStatus == 0;
    if (clientLeft) return Close();
    const bool keep = keepAlive_ && !bodyPending && !server_.stopping.stop_requested();
    if (response.push) return StartPush(std::move(response));
    if (response.file) return WriteFile(std::move(response), keep);
    WriteText(std::move(response), keep);
  }

  void WriteText(Response response, bool keep) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version_);
    CopyHeaders(response, *res, false);
    res->keep_alive(keep);
    res->body() = std::move(response.body);
    res->prepare_payload();
    if (isHead_) res->body().clear();
    ArmWriteTimer();
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    const auto onWritten = [self = shared_from_this(), res, serializer, keep](beast::error_code ec,
                                                                              std::size_t) {
      self->DisarmTimer();
      if (ec) return self->Close();
      self->FinishExchange(keep);
    };
    if (isHead_) return bhttp::async_write_header(socket_, *serializer, onWritten);
    bhttp::async_write(socket_, *serializer, onWritten);
  }

  void WriteErrorAndClose(int status) {
    keepAlive_ = false;
    bodyExpected_ = true;  // whatever follows the head is not read as a request
    WriteText(Response::Status(status), false);
  }

  void WriteFile(Response response, bool keep) {
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(response.status), version_);
    CopyHeaders(response, *head, true);
    head->content_length(response.file->Size());
    head->keep_alive(keep);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    file_ = std::move(response.file);
    fileOffset_ = 0;
    ArmWriteTimer();
    bhttp::async_write_header(
        socket_, *serializer,
        [self = shared_from_this(), head, serializer, keep](beast::error_code ec, std::size_t) {
          self->DisarmTimer();
          if (ec) return self->Close();
          if (self->isHead_) self->fileOffset_ = self->file_->Size();
          self->WriteFileChunk(keep);
        });
  }

  void WriteFileChunk(bool keep) {
    if (closed_) return;
    if (fileOffset_ >= file_->Size()) {
      file_.reset();
      outgoing_ = {};
      return FinishExchange(keep);
    }
    outgoing_.resize(kResponseChunkBytes);
    std::size_t n = 0;
    try {
      n = file_->ReadAt(fileOffset_, {outgoing_.data(), outgoing_.size()});
    } catch (const std::system_error& e) {
      server_.log.Error(e, "Reading a served file failed");
      return Close();
    }
    // A file that shrank under us can no longer match the length already sent.
    if (n == 0) return Close();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_->Size() - fileOffset_));
    ArmWriteTimer();
    net::async_write(socket_, net::buffer(outgoing_.data(), n),
                     [self = shared_from_this(), keep](beast::error_code ec, std::size_t written) {
                       self->DisarmTimer();
                       if (ec) return self->Close();
                       self->fileOffset_ += written;
                       self->WriteFileChunk(keep);
                     });
  }

  void FinishExchange(bool keep) {
    if (closed_) return;
    if (keep) return ReadHead(false);
    if (bodyExpected_ && !bodyDone_) return Linger();
    Close();
  }

  // The client may still be sending the body we refused: take it and drop it
  // for a moment so that our answer is read instead of lost to a reset.
  void Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    ArmTimer(Clock::now() + kLingerTimeout, [](Session& s) { s.Close(); });
    buffer_.consume(buffer_.size());
    Discard();
  }

  void Discard() {
    socket_.async_read_some(net::buffer(probe_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerMaxBytes) return self->Close();
                              self->Discard();
                            });
  }

  // ---- pushed body
  void StartPush(Response response) {
    if (server_.streams.fetch_add(1) >= server_.options.maxStreams ||
        server_.stopping.stop_requested()) {
      server_.streams.fetch_sub(1);
      server_.log.Warning("Refused a streamed response: {Streams} streams are open",
                          server_.streams.load());
      return WriteText(Response::Status(503), false);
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
          self->DisarmTimer();
          if (ec) return self->Close();
          self->WatchForDisconnect();
          self->push_->Start(self->MakeWake());
          self->PumpPush();
        });
  }

  std::function<void()> MakeWake() {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    wakePending_ = pending;
    return [gate = server_.gate, weak = weak_from_this(), pending] {
      if (pending->exchange(true)) return;
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      if (auto self = weak.lock()) {
        auto executor = self->socket_.get_executor();
        net::post(executor, [self = std::move(self)] {
          self->wakePending_->store(false);
          self->OnWake();
        });
      }
    };
  }

  void OnWake() {
    if (closed_ || !push_) return;
    if (!pushWriting_) return PumpPush();
    // Still sending: let the source hand over what fits and drop the rest.
    PullInto(kPushBufferBytes > pending_.size() ? kPushBufferBytes - pending_.size() : 0);
  }

  void PullInto(std::size_t room) {
    if (pushEnded_) return;
    if (push_->Pull(pending_, room) == IPushSource::Status::Ended) pushEnded_ = true;
  }

  void PumpPush() {
    if (closed_ || pushWriting_) return;
    if (pending_.empty()) PullInto(kPushBufferBytes);
    if (!pending_.empty()) {
      pushOutgoing_.swap(pending_);
      pending_.clear();
      pushWriting_ = true;
      ArmWriteTimer();
      const auto onWritten = [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->DisarmTimer();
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
                       self->DisarmTimer();
                       self->Close();
                     });
  }

  // Anything the client sends during a stream is ignored; its end means it left.
  void WatchForDisconnect() {
    socket_.async_read_some(net::buffer(probe_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->WatchForDisconnect();
                            });
  }

  void StopPush() {
    if (push_ && !pushStopped_) {
      pushStopped_ = true;
      push_->Stop();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    StopPush();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  friend class SessionBody;
  tcp::socket socket_;
  net::steady_timer timer_;
  HttpServer::Impl& server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::uint64_t timerStamp_ = 0;
  bool closed_ = false;

  Clock::time_point headWaitStart_{};
  Clock::time_point headDeadline_{};
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool expectContinue_ = false;

  bool bodyExpected_ = false;
  bool bodyStarted_ = false;
  bool bodyDone_ = false;
  bool bodyBuffered_ = false;
  bool rateMissed_ = false;
  std::optional<BodyChunk> bodyFailure_;
  std::size_t bodyLimit_ = 0;
  std::size_t bodyRead_ = 0;
  std::size_t budgetHeld_ = 0;
  Clock::time_point bodyStart_{};
  std::vector<char> bodyChunk_;

  std::shared_ptr<const FileBody> file_;
  std::uint64_t fileOffset_ = 0;
  std::vector<char> outgoing_;
  std::size_t lingered_ = 0;
  std::array<char, kProbeBytes> probe_{};

  std::shared_ptr<IPushSource> push_;
  std::shared_ptr<std::atomic<bool>> wakePending_;
  std::string pending_;
  std::string pushOutgoing_;
  bool chunked_ = true;
  bool pushWriting_ = false;
  bool pushEnded_ = false;
  bool pushStopped_ = false;
  bool streamCounted_ = false;
};

std::size_t SessionBody::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  const BodyChunk chunk = session_->ReadBody(buffer.size());
  if (chunk.errorStatus) throw BodyReadError(*chunk.errorStatus, chunk.what);
  const auto& data = session_->BodyBuffer();
  std::copy_n(data.begin(), static_cast<std::ptrdiff_t>(chunk.bytes), buffer.begin());
  return chunk.bytes;
}

}  // namespace

void StartSession(tcp::socket socket, HttpServer::Impl& server, std::string remote) {
  std::make_shared<Session>(std::move(socket), server, std::move(remote))->Start();
}

}  // namespace platform::http
