#pragma once

// One connection: its link (socket, buffer, parser, timer), the request in
// progress, and the parts that each do one job for it (SessionHeadWait,
// SessionBodyReader, SessionLaterAnswer, SessionFileWriter, SessionPushWriter,
// SessionDrain), which report back through ISessionEvents. Not a public
// header of this layer.

#include <memory>
#include <string>

#include "platform/http/HttpServerImpl.h"
#include "platform/http/HttpSessionBody.h"
#include "platform/http/HttpSessionDrain.h"
#include "platform/http/HttpSessionEvents.h"
#include "platform/http/HttpSessionFile.h"
#include "platform/http/HttpSessionHeadWait.h"
#include "platform/http/HttpSessionLater.h"
#include "platform/http/HttpSessionLink.h"
#include "platform/http/HttpSessionPush.h"

namespace platform::http::detail {

class Session final : public std::enable_shared_from_this<Session>, private ISessionEvents {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, std::string remote, std::string source);
  ~Session();
  void Start();

 private:
  // ---- what the parts report
  void OnHead(beast::error_code ec) override;
  void Respond(Response response) override;
  void RespondAndClose(Response response) override;
  void FinishExchange(bool keep) override;
  void OnClose() override;

  void ReadHead(bool first);

  // ---- dispatch: here or on the pool
  void Dispatch();
  // Answers a request that found the queue of waiting handlers full.
  void RefuseBusy(const Request& request);
  Response RunHandler(Request& request);
  // The handler's answer, or the consumer that waits for the body.
  void OnAnswer(Response response);

  void EndExchange();
  void WriteText(Response response, bool keep);
  void WriteErrorAndClose(int status);

  HttpServer::Impl& server_;
  std::string source_;  // SourceKey of the remote address, counted in the limits
  SessionLink link_;

  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool isHead_ = false;

  SessionHeadWait headWait_{link_, server_, source_};
  // The exchange's request, kept until it is answered; the body's consumer
  // may refer to it, so it is declared before the body and outlives it.
  std::shared_ptr<Request> request_;
  SessionBodyReader body_{link_, server_};
  SessionLaterAnswer later_{link_, server_};
  SessionFileWriter file_{link_, server_.log};
  SessionDrain drain_{link_};
  SessionPushWriter push_{link_, server_, drain_};
};

}  // namespace platform::http::detail
