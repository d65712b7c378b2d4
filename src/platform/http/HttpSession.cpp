// One connection: head, plan, handler (here or on the pool), body on demand, response.
#include "platform/http/HttpSession.h"

#include <system_error>
#include <utility>

#include "platform/http/BodyConsumer.h"
#include "platform/http/TransferEncoding.h"

namespace platform::http::detail {
namespace {

constexpr std::chrono::milliseconds kMinTimerSlice{10};
constexpr std::size_t kBodyChunkBytes = 16 * 1024;
// A piece handed to a consumer gathers what has already arrived up to this
// size, so that a fast upload costs few hand-offs and a slow one none extra.
constexpr std::size_t kBodyPieceBytes = 64 * 1024;

}  // namespace

Session::Session(tcp::socket socket, HttpServer::Impl& server, std::string remote)
    : socket_(std::move(socket)),
      server_(server),
      remote_(std::move(remote)),
      buffer_(server.options.maxHeaderBytes + kBodyChunkBytes),
      timer_(socket_.get_executor()) {}

Session::~Session() {
  UnlistHeadless();
  push_.End();
  ReleaseBudget();
  server_.limits->Release(remote_);
}

void Session::Start() {
  timer_.HoldWhileWaiting(weak_from_this());
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(true); });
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
  timer_.Arm(now + std::max<Clock::duration>(slice, kMinTimerSlice), [this, busyWait] {
    const auto at = Clock::now();
    const bool waitedLong = at - headWaitStart_ >= busyWait;
    if (at >= headDeadline_) return Close();
    if (waitedLong && server_.limits->Busy()) {
      // A kept-alive connection asked nothing; a first one is owed an answer.
      if (firstHead_) return RefuseConnection();
      return Close();
    }
    ArmHeadTimer();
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
  // The head may have been parsed while the displacement was on its way, or
  // a part of it, or its bytes be here for a thread to parse: either way the
  // client is not silent, and the first-head timeout bounds one that stops
  // half-way.
  if (!firstHead_ || closed_) return;
  beast::error_code ec;
  if (parser_->got_some() || buffer_.size() > 0 || socket_.available(ec) > 0 || ec) return;
  RefuseConnection();
}

void Session::RefuseConnection() {
  if (closed_) return;
  closed_ = true;
  UnlistHeadless();
  timer_.Stop();
  server_.RefuseConnection(socket_);
}

void Session::OnHead(beast::error_code ec) {
  timer_.Disarm();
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
  RequestPlan plan{true, BodyMode::Buffered, server_.options.maxBodyBytes};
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
    request->bodyPending = true;
  }
  request_ = request;
  onPool_ = plan.mayWait;
  // Without a planner the whole body comes first, then the handler.
  if (!planned && request->bodyPending) {
    return OnAnswer(Response::AwaitBody(
        HandleAfterWholeBody(*request, [this](Request& r) { return server_.handler(r); })));
  }
  // A planned request that does not wait is answered here, on the
  // connection's thread: a pool would cost two thread hand-offs. One that
  // takes a body comes back here to read it.
  if (!onPool_) return OnAnswer(RunHandler(*request));
  auto job = [self = shared_from_this(), request]() mutable {
    Response response = self->RunHandler(*request);
    request.reset();
    net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
      self->OnAnswer(std::move(response));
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
  Respond(server_.BusyResponse());
}

Response Session::RunHandler(Request& request) {
  try {
    return server_.handler(request);
  } catch (const std::exception& e) {
    server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request.method,
                      request.path);
    return Response::Status(500);
  }
}

template <class Work, class Then>
void Session::OffThread(Work work, Then then) {
  if (!onPool_) return then(*this, work());
  auto job = [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
    auto result = work();
    net::post(self->socket_.get_executor(),
              [self, result = std::move(result), then = std::move(then)]() mutable {
                if (!self->closed_) then(*self, std::move(result));
              });
  };
  if (!server_.waitingHandlers->TryPost(std::move(job))) {
    if (server_.busyLog.Take()) {
      server_.log.Warning("Refused the body of {Method} {Path}: every handler is busy",
                          request_->method, request_->path);
    }
    FailBody(503);
  }
}

void Session::OnAnswer(Response response) {
  if (closed_) return;
  if (!response.awaitBody) return Respond(std::move(response));
  consumer_ = std::move(response.awaitBody);
  if (!request_->bodyPending) {
    bodyDone_ = !bodyExpected_;
    return FinishBody();
  }
  BeginBody();
}

// ---- body, read on the connection's thread and handed to the consumer
void Session::BeginBody() {
  bodyStarted_ = true;
  bodyStart_ = Clock::now();
  anonymousBody_ = !request_->user.IsAuthenticated();
  const auto declared = parser_->content_length();
  if (declared && *declared > bodyLimit_) return FailBody(413);
  if (!expectContinue_) return ReadPiece();
  auto answer = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
  ArmWriteTimer();
  bhttp::async_write(socket_, *answer,
                     [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
                       self->timer_.Disarm();
                       if (self->closed_) return;
                       if (ec) return self->FailBody(0);
                       self->ReadPiece();
                     });
}

void Session::ReadPiece() {
  if (parser_->is_done()) {
    bodyDone_ = true;
    return FinishBody();
  }
  bodyChunk_.resize(consumer_->TakesPieces() ? kBodyPieceBytes : kBodyChunkBytes);
  auto& body = parser_->get().body();
  body.data = bodyChunk_.data() + pieceFill_;
  body.size = bodyChunk_.size() - pieceFill_;
  // The rate is owed from the end of the grace period on: by then the body
  // must have grown by the minimum rate for every second since.
  const auto rate = std::max<std::size_t>(1, server_.options.minBodyBytesPerSecond);
  const auto owed = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bodyRead_ + 1) / rate));
  const auto rateDue = bodyStart_ + server_.options.bodyGracePeriod + owed;
  const auto stallDue = Clock::now() + server_.options.bodyStallTimeout;
  rateMissed_ = false;
  timer_.Arm(std::min(rateDue, stallDue), [this] {
    rateMissed_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  });
  bhttp::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnPiece(ec); });
}

void Session::OnPiece(beast::error_code ec) {
  timer_.Disarm();
  auto& body = parser_->get().body();
  const std::size_t n = bodyChunk_.size() - pieceFill_ - body.size;
  body.data = nullptr;
  body.size = 0;
  if (closed_) return;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (rateMissed_) return FailBody(408);
  if (ec == bhttp::error::body_limit) return FailBody(413);
  if (ec) return FailBody(IsHttpError(ec) && ec != bhttp::error::partial_message ? 400 : 0);
  bodyRead_ += n;
  if (bodyRead_ > bodyLimit_) return FailBody(413);
  if (parser_->is_done()) bodyDone_ = true;
  if (consumer_->TakesPieces()) {
    pieceFill_ += n;
    beast::error_code ignored;
    const bool more = buffer_.size() > 0 || socket_.available(ignored) > 0;
    if (!bodyDone_ && pieceFill_ < bodyChunk_.size() && more) return ReadPiece();
    if (pieceFill_ > 0) return ConsumePiece(std::exchange(pieceFill_, 0));
  } else if (n > 0) {
    if (!TakeBudget(n)) return FailBody(503);
    wholeBody_.append(bodyChunk_.data(), n);
  }
  if (bodyDone_) return FinishBody();
  ReadPiece();
}

bool Session::TakeBudget(std::size_t n) {
  budgetHeld_ += n;
  bool over =
      server_.bufferedBodyBytes.fetch_add(n) + n > server_.options.maxBufferedBodyBytesInFlight;
  if (anonymousBody_) {
    // bodyRead_ already counts these n bytes.
    const std::size_t before = bodyRead_ - n;
    const std::size_t uncounted = before < kUncountedAnonymousBodyBytes
                                      ? std::min(n, kUncountedAnonymousBodyBytes - before)
                                      : 0;
    const std::size_t counted = n - uncounted;
    anonymousHeld_ += counted;
    if (counted > 0 && server_.anonymousBodyBytes.fetch_add(counted) + counted >
                           server_.options.maxAnonymousBufferedBodyBytesInFlight)
      over = true;
  }
  if (over) {
    if (const auto held = server_.bodyMemoryLog.Take()) {
      server_.log.Warning(
          "Refused the body of {Method} {Path} from {IpAddress}: the bodies in memory are at their "
          "limit ({Refused} more refused since the last report)",
          request_->method, request_->path, remote_, *held);
    }
  }
  return !over;
}

void Session::ConsumePiece(std::size_t n) {
  // The next read waits for this piece to be taken: the client's bytes pile
  // up in its own socket buffer, not here.
  OffThread(
      [this, n] {
        try {
          consumer_->Consume({bodyChunk_.data(), n});
          return true;
        } catch (const std::exception& e) {
          server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request_->method,
                            request_->path);
          return false;
        }
      },
      [](Session& s, bool taken) {
        if (!taken) return s.FailBody(500);
        if (s.bodyDone_) return s.FinishBody();
        s.ReadPiece();
      });
}

void Session::FinishBody() {
  OffThread(
      [this] {
        try {
          return consumer_->Finish(std::exchange(wholeBody_, {}));
        } catch (const std::exception& e) {
          server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request_->method,
                            request_->path);
          return Response::Status(500);
        }
      },
      [](Session& s, Response response) { s.Respond(std::move(response)); });
}

// A client that left is not answered; any other failure is, and the rest of
// the body is dropped after the answer.
void Session::FailBody(int status) {
  keepAlive_ = false;
  if (status == 0 || !consumer_) return Close();
  Response response;
  try {
    response = consumer_->Fail(status);
  } catch (const std::exception& e) {
    server_.log.Error(e, "Unhandled error while refusing {Method} {Path}", request_->method,
                      request_->path);
    response = Response::Status(status);
  }
  if (response.status == 503) server_.DressBusy(response);
  Respond(std::move(response));
}

void Session::ReleaseBudget() {
  if (anonymousHeld_ > 0) server_.anonymousBodyBytes.fetch_sub(std::exchange(anonymousHeld_, 0));
  if (budgetHeld_ == 0) return;
  server_.bufferedBodyBytes.fetch_sub(budgetHeld_);
  budgetHeld_ = 0;
}

void Session::ResetExchange() {
  bodyExpected_ = bodyStarted_ = bodyDone_ = false;
  bodyRead_ = 0;
  pieceFill_ = 0;
  bodyLimit_ = 0;
  EndExchange();
}

// The consumer refers to the request, so it goes first.
void Session::EndExchange() {
  consumer_.reset();
  request_.reset();
  wholeBody_ = {};
  ReleaseBudget();
}

void Session::ArmWriteTimer() {
  timer_.Arm(Clock::now() + server_.options.writeTimeout, [this] { Close(); });
}

void Session::Respond(Response response) {
  if (closed_) return;
  EndExchange();
  // A body the handler left unread cannot be told apart from the next
  // request; it is read and dropped after the answer, and the connection ends.
  const bool bodyPending = bodyExpected_ && !bodyDone_;
  const bool keep = keepAlive_ && !bodyPending && !server_.stopping.stop_requested();
  if (response.push) return push_.Start(std::move(response));
  if (response.file) return file_.Write(std::move(response), keep);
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
    self->timer_.Disarm();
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

void Session::FinishExchange(bool keep) {
  if (closed_) return;
  if (keep) return ReadHead(false);
  if (bodyExpected_ && !bodyDone_) return drain_.Linger();
  Close();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  UnlistHeadless();
  timer_.Stop();
  push_.Stop();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace platform::http::detail

namespace platform::http {

void StartSession(boost::asio::ip::tcp::socket socket, HttpServer::Impl& server,
                  std::string remote) {
  std::make_shared<detail::Session>(std::move(socket), server, std::move(remote))->Start();
}

}  // namespace platform::http
