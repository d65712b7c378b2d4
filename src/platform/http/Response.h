#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/FileBody.h"
#include "platform/http/Headers.h"
#include "platform/http/PushSource.h"

namespace platform::http {

class IBodyConsumer;  // BodyConsumer.h: it gives the answer once the body is here
class LaterResponse;  // LaterResponse.h: an answer given after the handler returned
struct SetCookie;

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file, sent from disk chunk by chunk with its
  // length (`body` is ignored).
  std::shared_ptr<const FileBody> file;
  // When set, the headers are sent first and the body is pulled from this
  // source as it produces (chunked), without a thread of its own.
  std::shared_ptr<IPushSource> push;
  // When set, nothing is sent yet: the request's body is read first and
  // handed to this consumer, whose Finish gives the answer.
  std::shared_ptr<IBodyConsumer> awaitBody;
  // When set, nothing is sent yet: the answer is given to this later (the
  // rest of this response is ignored), and no thread waits for it.
  std::shared_ptr<LaterResponse> later;

  static Response Status(int status);
  static Response Text(int status, std::string text, std::string_view contentType = kTextPlainUtf8);
  static Response Json(int status, std::string json, std::string_view contentType = kJsonUtf8);
  static Response File(int status, std::shared_ptr<const FileBody> file,
                       std::string_view contentType);
  static Response Push(int status, std::string_view contentType,
                       std::shared_ptr<IPushSource> source);
  static Response AwaitBody(std::shared_ptr<IBodyConsumer> consumer);
  static Response Later(std::shared_ptr<LaterResponse> later);

  void AppendCookie(const SetCookie& cookie);
};

}  // namespace platform::http
