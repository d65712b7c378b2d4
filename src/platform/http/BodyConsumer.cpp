/*
 * Supplies the consumer for handlers that need the whole body at once, and the plain status answer
 * for bodies that failed. It asks for no pieces, so the body arrives in Finish, which puts it into
 * the request and then runs the handler.
 */
#include "platform/http/BodyConsumer.h"

#include "platform/http/Request.h"
#include "platform/http/Response.h"

namespace platform::http {
namespace {

class WholeBodyHandler final : public IBodyConsumer {
 public:
  WholeBodyHandler(Request& request, std::function<Response(Request&)> handler)
      : request_(request), handler_(std::move(handler)) {}
  bool TakesPieces() const override { return false; }
  Response Finish(std::string body) override {
    // Both fields are set before the handler runs, so it sees a complete request.
    request_.body = std::move(body);
    request_.bodyPending = false;
    return handler_(request_);
  }

 private:
  Request& request_;
  std::function<Response(Request&)> handler_;
};

}  // namespace

Response IBodyConsumer::Fail(int status) { return Response::Status(status); }

std::shared_ptr<IBodyConsumer> HandleAfterWholeBody(Request& request,
                                                    std::function<Response(Request&)> handler) {
  return std::make_shared<WholeBodyHandler>(request, std::move(handler));
}

}  // namespace platform::http
