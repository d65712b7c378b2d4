// One connection: head, plan, handler (here or on the pool), body on demand, response.
#include "platform/http/HttpSession.h"

#include <system_error>
#include <utility>

#include "platform/http/TransferEncoding.h"

namespace platform::http::detail {
namespace {

constexpr std::chrono::milliseconds kBodyWaitSlice{50};
constexpr std::chrono::milliseconds kMinTimerSlice{10};
constexpr std::size_t kBodyChunkBytes = 16 * 1024;

}  // namespace

Session::Session(tcp::socket socket, HttpServer::Impl& server, std::string remote)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      server_(server),
      remote_(std::move(remote)),
      buffer_(server.options.maxHeaderBytes + kBodyChunkBytes) {}

Session::~Session() {
  UnlistHeadless();
  StopPush();
  ReleaseBudget();
  if (streamCounted_) server_.streams.fetch_sub(1);
  server_.limits->Release(remote_);
}

void Session::Start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(true); });
}

BodyChunk Session::ReadBody(std::size_t want) {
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

// ---- request head
void Session::ReadHead(bool first) {
  ResetExchange();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
  parser_->body_limit(server_.options.maxBodyBytes);
  headWaitStart_ = Clock::now();
  headDeadline_ =
      headWaitStart_ + (first ? server_.options.headersTimeout : server_.options.keepAliveTimeout);
  if (first) ListHeadless();
  ArmHeadTimer();
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

void Session::ArmHeadTimer() {
  const auto now = Clock::now();
  const Clock::duration busyWait =
      firstHead_ ? server_.options.busyFirstHeadTimeout : server_.options.busyHeadersTimeout;
  const auto slice = std::min<Clock::duration>(busyWait, headDeadline_ - now);
  ArmTimer(now + std::max<Clock::duration>(slice, kMinTimerSlice), [busyWait](Session& s) {
    const auto at = Clock::now();
    const bool waitedLong = at - s.headWaitStart_ >= busyWait;
    if (at >= s.headDeadline_ || (waitedLong && s.server_.limits->Busy())) return s.Close();
    s.ArmHeadTimer();
  });
}

void Session::ListHeadless() {
  // The listing holds no reference: a connection that ends is unlisted by its
  // destructor, and a displacement that comes too late finds nothing to do.
  headlessId_ = server_.headless.Add(headWaitStart_,
                                     [weak = weak_from_this(), executor = socket_.get_executor()] {
                                       net::post(executor, [weak] {
                                         if (const auto self = weak.lock()) self->OnDisplaced();
                                       });
                                     });
}

void Session::UnlistHeadless() { server_.headless.Remove(std::exchange(headlessId_, 0)); }

void Session::OnDisplaced() {
  // The head may have arrived while the displacement was on its way.
  if (firstHead_) Close();
}

void Session::OnHead(beast::error_code ec) {
  DisarmTimer();
  firstHead_ = false;
  UnlistHeadless();
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == net::error::no_buffer_space ||
        ec == bhttp::error::buffer_overflow)
      return WriteErrorAndClose(431);
    if (ec == bhttp::error::body_limit) return WriteErrorAndClose(413);
    if (IsHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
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

bool Session::IsHttpError(beast::error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// ---- dispatch: here or on the pool
void Session::Dispatch() {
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
  if (!server_.waitingHandlers->TryPost(std::move(job))) RefuseBusy(*request);
}

void Session::RefuseBusy(const Request& request) {
  if (const auto held = server_.busyLog.Take()) {
    if (*held == 0) {
      server_.log.Warning("Refused {Method} {Path}: every handler is busy", request.method,
                          request.path);
    } else {
      server_.log.Warning(
          "Refused {Method} {Path}: every handler is busy ({Refused} more refused since the last "
          "report)",
          request.method, request.path, *held);
    }
  }
  keepAlive_ = false;
  Response response = Response::Status(503);
  if (server_.options.busyResponse) {
    try {
      response = server_.options.busyResponse();
    } catch (const std::exception&) {
    }
  }
  if (!response.headers.Get("Retry-After")) {
    response.headers.Set("Retry-After", std::to_string(kBusyRetryAfter.count()));
  }
  Respond(std::move(response));
}

Response Session::RunHandler(Request& request, bool readFirst) {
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
void Session::ReadBodyOnStrand(std::size_t want,
                               const std::shared_ptr<std::promise<BodyChunk>>& done) {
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

void Session::ContinueBodyRead(std::size_t want,
                               const std::shared_ptr<std::promise<BodyChunk>>& done) {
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

void Session::OnBodyRead(beast::error_code ec,
                         const std::shared_ptr<std::promise<BodyChunk>>& done) {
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

void Session::FailBody(const std::shared_ptr<std::promise<BodyChunk>>& done, int status,
                       const char* what) {
  bodyFailure_ = BodyChunk{0, status, what};
  keepAlive_ = false;
  done->set_value(*bodyFailure_);
}

void Session::ReleaseBudget() {
  if (budgetHeld_ == 0) return;
  server_.bufferedBodyBytes.fetch_sub(budgetHeld_);
  budgetHeld_ = 0;
}

void Session::ResetExchange() {
  bodyExpected_ = bodyStarted_ = bodyDone_ = bodyBuffered_ = false;
  bodyFailure_.reset();
  bodyRead_ = 0;
  bodyLimit_ = 0;
  ReleaseBudget();
}

void Session::Respond(Response response) {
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

void Session::WriteText(Response response, bool keep) {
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

void Session::WriteErrorAndClose(int status) {
  keepAlive_ = false;
  bodyExpected_ = true;  // whatever follows the head is not read as a request
  WriteText(Response::Status(status), false);
}

void Session::WriteFile(Response response, bool keep) {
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

void Session::WriteFileChunk(bool keep) {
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

void Session::FinishExchange(bool keep) {
  if (closed_) return;
  if (keep) return ReadHead(false);
  if (bodyExpected_ && !bodyDone_) return Linger();
  Close();
}

void Session::Linger() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  ArmTimer(Clock::now() + kLingerTimeout, [](Session& s) { s.Close(); });
  buffer_.consume(buffer_.size());
  Discard();
}

void Session::Discard() {
  socket_.async_read_some(net::buffer(probe_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->lingered_ += n;
                            if (ec || self->lingered_ > kLingerMaxBytes) return self->Close();
                            self->Discard();
                          });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  UnlistHeadless();
  DisarmTimer();
  StopPush();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

std::size_t SessionBody::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  const BodyChunk chunk = session_->ReadBody(buffer.size());
  if (chunk.errorStatus) throw BodyReadError(*chunk.errorStatus, chunk.what);
  const auto& data = session_->BodyBuffer();
  std::copy_n(data.begin(), static_cast<std::ptrdiff_t>(chunk.bytes), buffer.begin());
  return chunk.bytes;
}

}  // namespace platform::http::detail

namespace platform::http {

void StartSession(boost::asio::ip::tcp::socket socket, HttpServer::Impl& server,
                  std::string remote) {
  std::make_shared<detail::Session>(std::move(socket), server, std::move(remote))->Start();
}

}  // namespace platform::http
