// One connection: head, plan, handler (here or on the pool), the answer
// handed to the part that sends it.
#include "platform/http/HttpSession.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/http/BodyConsumer.h"
#include "platform/http/TransferEncoding.h"

namespace platform::http::detail {
namespace {

constexpr std::chrono::milliseconds kMinTimerSlice{10};
// The first read of a connection: most request heads fit it whole.
constexpr std::size_t kFirstReadBytes = 2048;

}  // namespace

Session::Session(tcp::socket socket, HttpServer::Impl& server, std::string remote,
                 std::string source)
    : socket_(std::move(socket)),
      server_(server),
      remote_(std::move(remote)),
      source_(std::move(source)),
      buffer_(server.options.maxHeaderBytes + kBodyChunkBytes),
      timer_(socket_.get_executor()) {}

Session::~Session() {
  UnlistHeadless();
  push_.End();
  body_.ReleaseBudget();
  server_.limits->ReleaseSource(source_);
}

void Session::Start() {
  timer_.HoldWhileWaiting(weak_from_this());
  headWaitStart_ = Clock::now();
  if (!ListHeadless()) {
    server_.LogBusy(server_.incompleteHeadsLog,
                    "Refused a connection from {Address}: its source holds {Connections} "
                    "connections without a whole request head",
                    remote_, server_.options.maxIncompleteHeadsPerAddress);
    return RefuseConnection();
  }
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(true); });
}

// ---- request head
void Session::ReadHead(bool first) {
  body_.Reset();
  request_.reset();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
  parser_->body_limit(server_.options.maxBodyBytes);
  if (!first) headWaitStart_ = Clock::now();
  headDeadline_ =
      headWaitStart_ + (first ? server_.options.headersTimeout : server_.options.keepAliveTimeout);
  ArmHeadTimer();
  if (first && buffer_.size() == 0) return ReadFirstBytes();
  ReadRestOfHead();
}

void Session::ReadFirstBytes() {
  const std::size_t room = std::min(kFirstReadBytes, buffer_.max_size());
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (self->closed_) return;
                            if (ec) return self->Close();
                            self->server_.headless->MarkStarted(self->headlessId_);
                            self->ReadRestOfHead();
                          });
}

void Session::ReadRestOfHead() {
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
      if (!firstHead_) return Close();
      server_.LogBusy(server_.lateHeadLog,
                      "Refused a connection from {Address}: no whole request head within {Waited} "
                      "ms while the server is busy",
                      remote_,
                      std::chrono::duration_cast<std::chrono::milliseconds>(busyWait).count());
      return RefuseConnection();
    }
    ArmHeadTimer();
  });
}

bool Session::ListHeadless() {
  // The listing holds no reference: a connection that ends is unlisted by its
  // destructor, and a displacement that comes too late finds nothing to do.
  // A source's bound of incomplete heads holds from the busy mark: below it
  // the players of one address (or a load balancer) may all connect at once.
  headlessId_ = server_.headless->Add(
      headWaitStart_, source_,
      [weak = weak_from_this(), executor = socket_.get_executor()](bool started) {
        net::post(executor, [weak, started] {
          if (const auto self = weak.lock()) self->OnDisplaced(started);
        });
      },
      server_.limits->Busy());
  return headlessId_ != 0;
}

void Session::UnlistHeadless() { server_.headless->Remove(std::exchange(headlessId_, 0)); }

void Session::OnDisplaced(bool started) {
  if (!firstHead_ || closed_) return;
  headlessId_ = 0;  // no longer listed
  beast::error_code ec;
  // The parser is made once the connection's thread has begun its reading.
  const bool parsed = parser_ && (started ? parser_->is_header_done() : parser_->got_some());
  if (parsed || (!started && (buffer_.size() > 0 || socket_.available(ec) > 0 || ec))) {
    // Displaced as silent while its first bytes were on their way, or its
    // head complete while the displacement was: it is not silent, and is
    // listed again among the started heads (the first-head timeout bounds
    // one that stops half-way).
    if (!started && ListHeadless()) server_.headless->MarkStarted(headlessId_);
    return;
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - headWaitStart_);
  if (started) {
    server_.LogBusy(server_.displacedLog,
                    "Refused a connection from {Address}: its request head was incomplete after "
                    "{Waited} ms when a newcomer came at the connection cap",
                    remote_, waited.count());
  } else {
    server_.LogBusy(server_.displacedLog,
                    "Refused a connection from {Address}: it had sent nothing after {Waited} ms "
                    "when a newcomer came while the server is busy",
                    remote_, waited.count());
  }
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

bool IsHttpError(beast::error_code ec) {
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
  const bool bodyFollows = !parser_->is_done();
  request->hasBody = bodyFollows;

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
  BodyPlan body{bodyFollows, beast::iequals(head[bhttp::field::expect], "100-continue"),
                plan.mayWait, 0};
  if (bodyFollows && plan.bodyMode != BodyMode::None) {
    body.limit = std::min(plan.bodyLimit, server_.options.maxBodyBytes);
    request->bodyPending = true;
  }
  body_.Expect(body);
  request_ = request;
  // Without a planner the whole body comes first, then the handler.
  if (!planned && request->bodyPending) {
    return OnAnswer(Response::AwaitBody(
        HandleAfterWholeBody(*request, [this](Request& r) { return server_.handler(r); })));
  }
  // A planned request that does not wait is answered here, on the
  // connection's thread: a pool would cost two thread hand-offs. One that
  // takes a body comes back here to read it.
  if (!plan.mayWait) return OnAnswer(RunHandler(*request));
  auto job = [self = shared_from_this(), request]() mutable {
    Response response = self->RunHandler(*request);
    request.reset();
    net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
      self->OnAnswer(std::move(response));
    });
  };
  auto& pool = plan.callsOut ? *server_.callingOutHandlers : *server_.waitingHandlers;
  if (!pool.TryPost(std::move(job))) RefuseBusy(*request);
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
  RespondAndClose(server_.BusyResponse());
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

void Session::OnAnswer(Response response) {
  if (closed_) return;
  if (!response.awaitBody) return Respond(std::move(response));
  body_.Take(std::move(response.awaitBody), request_->bodyPending);
}

// The consumer refers to the request, so it goes first.
void Session::EndExchange() {
  body_.End();
  request_.reset();
}

void Session::Respond(Response response) {
  if (closed_) return;
  EndExchange();
  // A body the handler left unread cannot be told apart from the next
  // request; it is read and dropped after the answer, and the connection ends.
  const bool keep = keepAlive_ && !body_.LeftUnread() && !server_.stopping.stop_requested();
  if (response.push) return push_.Start(std::move(response));
  if (response.file) return file_.Write(std::move(response), keep);
  WriteText(std::move(response), keep);
}

void Session::RespondAndClose(Response response) {
  keepAlive_ = false;
  Respond(std::move(response));
}

void Session::ArmWriteTimer() {
  timer_.Arm(Clock::now() + server_.options.writeTimeout, [this] { Close(); });
}

std::shared_ptr<bhttp::response<bhttp::empty_body>> Session::MakeHead(
    const Response& response) const {
  auto head = std::make_shared<bhttp::response<bhttp::empty_body>>(
      static_cast<bhttp::status>(response.status), version_);
  CopyHeaders(response, *head, true);
  return head;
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
  body_.LeaveUnread();
  WriteText(Response::Status(status), false);
}

void Session::FinishExchange(bool keep) {
  if (closed_) return;
  if (keep) return ReadHead(false);
  if (body_.LeftUnread()) return drain_.Linger();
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

void StartSession(boost::asio::ip::tcp::socket socket, HttpServer::Impl& server, std::string remote,
                  std::string source) {
  std::make_shared<detail::Session>(std::move(socket), server, std::move(remote), std::move(source))
      ->Start();
}

}  // namespace platform::http
