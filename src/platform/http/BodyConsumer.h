#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform::http {

class Request;
class Response;

// What takes a request body that is read after its request was let through.
// A route answers Response::AwaitBody with one; the connection then reads the
// body on its I/O thread, so that no handler thread ever waits for a client's
// bytes, and calls the consumer only with what has arrived. Its calls run one
// at a time, in order, where the route's handler runs (the waiting-handler
// pool for a route that may wait). Dropping a consumer before Finish means
// the body failed or the client left: it undoes what it began.
class IBodyConsumer {
 public:
  virtual ~IBodyConsumer() = default;

  // True: each piece goes to Consume as it arrives (a body copied elsewhere);
  // false: the connection collects the whole body, within the server's budget
  // for bodies in memory, and hands it to Finish.
  virtual bool TakesPieces() const = 0;
  // The next piece of the body; never empty.
  virtual void Consume(std::span<const char> piece) { (void)piece; }
  // The whole body has arrived (in `body` unless pieces were taken): the answer.
  virtual Response Finish(std::string body) = 0;
  // The body could not be read (413, 408, 400, 503): the answer. Called on the
  // connection's thread, so it must not wait.
  virtual Response Fail(int status);
};

// Collects the whole body into `request.body`, then answers with `handler`.
// The request must outlive the consumer.
std::shared_ptr<IBodyConsumer> HandleAfterWholeBody(Request& request,
                                                    std::function<Response(Request&)> handler);

}  // namespace platform::http
