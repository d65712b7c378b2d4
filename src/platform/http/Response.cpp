/*
 * Builds the kinds of answer a handler can return. Text and Json fill the body directly, while
 * File, Push, AwaitBody and Later each set one pointer that tells how the answer is to be
 * produced. An unset pointer means that kind is not in use, so these four refuse null with
 * std::invalid_argument.
 */
#include "platform/http/Response.h"

#include <stdexcept>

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

Response Response::File(int status, std::shared_ptr<const FileBody> file,
                        std::string_view contentType) {
  // Without this check a null file would pass for an ordinary response with an empty body.
  if (!file) throw std::invalid_argument("file response without a file");
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(contentType));
  r.file = std::move(file);
  return r;
}

Response Response::Push(int status, std::string_view contentType,
                        std::shared_ptr<IPushSource> source) {
  if (!source) throw std::invalid_argument("pushed response without a source");
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(contentType));
  r.push = std::move(source);
  return r;
}

Response Response::AwaitBody(std::shared_ptr<IBodyConsumer> consumer) {
  if (!consumer) throw std::invalid_argument("awaiting a body without a consumer");
  Response r;
  // The status keeps its default here, since the consumer's Finish gives the real answer.
  r.awaitBody = std::move(consumer);
  return r;
}

Response Response::Later(std::shared_ptr<LaterResponse> later) {
  if (!later) throw std::invalid_argument("a later answer without its slot");
  Response r;
  r.later = std::move(later);
  return r;
}

void Response::AppendCookie(const SetCookie& cookie) {
  // Added rather than set, because each cookie needs a Set-Cookie header of its own.
  headers.Add("Set-Cookie", cookie.ToHeaderValue());
}

}  // namespace platform::http
