#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/Headers.h"

namespace platform::http {

struct SetCookie;

// Writer of a streamed (chunked) response body, e.g. server-sent events.
class IResponseStream {
 public:
  virtual ~IResponseStream() = default;
  // Sends one chunk and waits until it has drained; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Fires when the client disconnects or the server stops.
  virtual std::stop_token ClientGone() const = 0;
};

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

class Response {
 public:
  using StreamWriter = std::function<void(IResponseStream&)>;

  int status = 200;
  Headers headers;
  std::string body;
  // When set, the headers are sent first and the body is written by this
  // function, on its own thread, chunk by chunk; the connection closes after it.
  StreamWriter stream;

  static Response Status(int status);
  static Response Text(int status, std::string text, std::string_view contentType = kTextPlainUtf8);
  static Response Json(int status, std::string json, std::string_view contentType = kJsonUtf8);
  static Response Stream(int status, std::string_view contentType, StreamWriter writer);

  void AppendCookie(const SetCookie& cookie);
};

}  // namespace platform::http
