// One connection: head, plan, handler (here or on the pool), the answer
// handed to the part that sends it.
#include "platform/http/HttpSession.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/http/BodyConsumer.h"
#include "platform/http/TransferEncoding.h"

namespace platform::http::detail {

Session::Session(tcp::socket socket, HttpServer::Impl& server, std::string remote,
                 std::string source)
    : server_(server),
      source_(std::move(source)),
      link_(std::move(socket), std::move(remote), server.options.maxHeaderBytes + kBodyChunkBytes,
            server.options.writeTimeout, *this) {}

// Runs once the last handler holding the session has gone. ReleaseSource pairs with the
// AdmitSource call in Admit, so a connection counts against the caps until then, not merely until
// its socket closes.
Session::~Session() {
  headWait_.Unlist();
  push_.End();
  body_.ReleaseBudget();
  server_.limits->ReleaseSource(source_);
}

// Separate from the constructor because weak_from_this and shared_from_this work only once a
// shared_ptr owns the object.
void Session::Start() {
  link_.SetOwner(weak_from_this());
  if (!headWait_.Admit()) return;
  // Start is called on the acceptor's strand; the first read moves to the socket's own.
  net::dispatch(link_.Socket().get_executor(),
                [self = shared_from_this()] { self->ReadHead(true); });
}

void Session::ReadHead(bool first) {
  // The body's consumer may refer to the request, so the body is reset first.
  body_.Reset();
  request_.reset();
  headWait_.Read(first);
}

void Session::OnHead(beast::error_code ec) {
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == net::error::no_buffer_space ||
        ec == bhttp::error::buffer_overflow)
      return WriteErrorAndClose(431);
    if (ec == bhttp::error::body_limit) return WriteErrorAndClose(413);
    // These two are HTTP errors as well, but they mean that the client ended the connection
    // between requests or in the middle of one. That is a close, not a malformed request to answer
    // with 400.
    if (IsHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return WriteErrorAndClose(400);
    return link_.Close();
  }
  auto& head = link_.Parser().get();
  // The field may be repeated, so every occurrence is collected and judged together with the
  // number of Content-Length fields. A result of 0 lets the request pass; another value is the
  // status to answer.
  std::vector<std::string_view> codings;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::transfer_encoding) codings.push_back(field.value());
  }
  const int refusal =
      TransferEncodingRefusal(head.version(), codings, head.count(bhttp::field::content_length));
  if (refusal != 0) return WriteErrorAndClose(refusal);
  Dispatch();
}

// ---- dispatch: here or on the pool
void Session::Dispatch() {
  auto& parser = link_.Parser();
  auto& head = parser.get();
  auto request = std::make_shared<Request>();
  request->method = std::string(head.method_string());
  request->target = std::string(head.target());
  // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark `q` is npos, and
  // substr(0, npos) takes the whole target as the path.
  const auto q = request->target.find('?');
  request->path = request->target.substr(0, q);
  if (q != std::string::npos) request->query = request->target.substr(q + 1);
  for (const auto& field : head)
    request->headers.Add(std::string(field.name_string()), std::string(field.value()));
  request->remoteAddress = link_.Remote();
  request->aborted = server_.stopping.get_token();
  version_ = head.version();
  keepAlive_ = head.keep_alive();
  isHead_ = head.method() == bhttp::verb::head;
  const bool bodyFollows = !parser.is_done();
  request->hasBody = bodyFollows;

  const bool planned = static_cast<bool>(server_.planner);
  RequestPlan plan{true, BodyMode::Buffered, server_.options.maxBodyBytes};
  if (planned) {
    try {
      plan = server_.planner(*request);
    } catch (const std::exception& e) {
      server_.log.Error(e, "Planning failed for {Method} {Path}", request->method, request->path);
      // The request is not failed here; it goes on under a default-constructed plan.
      plan = {};
    }
  }
  BodyPlan body{bodyFollows, beast::iequals(head[bhttp::field::expect], "100-continue"),
                plan.mayWait, 0};
  if (bodyFollows && plan.bodyMode != BodyMode::None) {
    // A route can lower the server's limit but not raise it: a plan of 10 MB under a server limit
    // of 4 MB gives 4 MB.
    body.limit = std::min(plan.bodyLimit, server_.options.maxBodyBytes);
    request->bodyPending = true;
  }
  body_.Expect(body, *request);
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
    // Dropped before the answer is posted, so that this pool thread does not hold the request
    // while the connection's strand ends the exchange.
    request.reset();
    net::post(
        self->link_.Socket().get_executor(),
        [self, response = std::move(response)]() mutable { self->OnAnswer(std::move(response)); });
  };
  auto& pool = plan.callsOut ? *server_.callingOutHandlers : *server_.waitingHandlers;
  // The job captured a copy of the pointer, so `request` is still usable here after the job was
  // moved.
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
    // Called from Dispatch on an I/O thread or from a pool job; in the first case an escaping
    // exception would leave through the context's run().
    return server_.handler(request);
  } catch (const std::exception& e) {
    server_.log.Error(e, "Unhandled error while answering {Method} {Path}", request.method,
                      request.path);
    return Response::Status(500);
  }
}

void Session::OnAnswer(Response response) {
  // The connection may have closed while the handler ran on the pool; its answer is then dropped.
  if (link_.Closed()) return;
  if (!response.awaitBody) return Respond(std::move(response));
  body_.Take(std::move(response.awaitBody), request_->bodyPending);
}

// The consumer refers to the request, so it goes first.
void Session::EndExchange() {
  body_.End();
  request_.reset();
}

void Session::Respond(Response response) {
  if (link_.Closed()) return;
  // The request stays until its answer is given.
  if (response.later) return later_.Await(std::move(response.later));
  EndExchange();
  // A body the handler left unread cannot be told apart from the next
  // request; it is read and dropped after the answer, and the connection ends.
  const bool keep = keepAlive_ && !body_.LeftUnread() && !server_.stopping.stop_requested();
  if (response.push) {
    // EndExchange has already run, so the refusal is written directly instead of going through
    // Respond again.
    if (!push_.Admit()) return WriteText(server_.BusyResponse(), false);
    return push_.Start(std::move(response), version_);
  }
  if (response.file) return file_.Write(std::move(response), keep, version_, isHead_);
  WriteText(std::move(response), keep);
}

void Session::RespondAndClose(Response response) {
  // Respond works out `keep` from this flag, so clearing it closes the connection whatever the
  // client asked for.
  keepAlive_ = false;
  Respond(std::move(response));
}

void Session::WriteText(Response response, bool keep) {
  // The asynchronous write refers to the message and the serializer without owning them; both are
  // captured by the completion handler so that they last until it has run.
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      static_cast<bhttp::status>(response.status), version_);
  CopyHeaders(response, *res, false);
  res->keep_alive(keep);
  res->body() = std::move(response.body);
  res->prepare_payload();
  // Cleared only after prepare_payload, so an answer to HEAD still states the length: a 12-byte
  // body gives Content-Length 12 with no body sent.
  if (isHead_) res->body().clear();
  link_.ArmWriteTimer();
  auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
  const auto onWritten = [self = shared_from_this(), res, serializer, keep](beast::error_code ec,
                                                                            std::size_t) {
    self->link_.Timer().Disarm();
    if (ec) return self->link_.Close();
    self->FinishExchange(keep);
  };
  if (isHead_) return bhttp::async_write_header(link_.Socket(), *serializer, onWritten);
  bhttp::async_write(link_.Socket(), *serializer, onWritten);
}

// Used when a head was refused before Dispatch ran, so `version_` is still the initial 11 or that
// of the previous request. Marking the body unread makes FinishExchange drain the connection
// instead of closing it at once.
void Session::WriteErrorAndClose(int status) {
  keepAlive_ = false;
  body_.LeaveUnread();
  WriteText(Response::Status(status), false);
}

void Session::FinishExchange(bool keep) {
  if (link_.Closed()) return;
  if (keep) return ReadHead(false);
  // Closing with input still unread can reset the connection and cost the client the answer just
  // written.
  if (body_.LeftUnread()) return drain_.Linger();
  link_.Close();
}

// Done at the close and not left to the destructor, since pending handlers can keep the object
// alive for longer.
void Session::OnClose() {
  headWait_.Unlist();
  push_.Stop();
}

}  // namespace platform::http::detail

namespace platform::http {

void StartSession(boost::asio::ip::tcp::socket socket, HttpServer::Impl& server, std::string remote,
                  std::string source) {
  // This temporary pointer ends with the statement; the handler Start queues holds its own
  // reference to the session.
  std::make_shared<detail::Session>(std::move(socket), server, std::move(remote), std::move(source))
      ->Start();
}

}  // namespace platform::http
