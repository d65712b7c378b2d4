#include "platform/http/Response.h"

#include "platform/http/Cookies.h"

namespace platform::http {

Response Response::Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Text(int status, std::string text, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(contentType));
  r.body = std::move(text);
  return r;
}

Response Response::Json(int status, std::string json, std::string_view contentType) {
  return Text(status, std::move(json), contentType);
}

Response Response::Stream(int status, std::string_view contentType, StreamWriter writer) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(contentType));
  r.stream = std::move(writer);
  return r;
}

void Response::AppendCookie(const SetCookie& cookie) {
  headers.Add("Set-Cookie", cookie.ToHeaderValue());
}

}  // namespace platform::http
