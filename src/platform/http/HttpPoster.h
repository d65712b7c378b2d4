#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace platform::http {

// One outgoing POST.
struct HttpPostRequest {
  std::string url;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  // None: only the client's own limit applies.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpPostResponse {
  int statusCode = 0;
  // At most the poster's body cap, cut on a character boundary.
  std::string body;
};

// The post was abandoned because its stop token was stopped.
class OperationCanceled : public std::runtime_error {
 public:
  OperationCanceled() : std::runtime_error("The operation was canceled.") {}
};

// Anything else that kept the post from getting an answer: an invalid address, no connection,
// a name that does not resolve, the time limit, a broken answer.
class HttpPostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outgoing POSTs with a stop token, as the directory and telemetry reporters need them. Safe to
// call from several threads.
class IHttpPoster {
 public:
  virtual ~IHttpPoster() = default;
  // Throws OperationCanceled when `cancel` is stopped first, HttpPostError otherwise.
  virtual HttpPostResponse Post(const HttpPostRequest& request, std::stop_token cancel) = 0;
};

// The most of an answer body that is kept; the reporters only show a short reason from it.
inline constexpr std::size_t kMaxResponseBodyBytes = 64 * 1024;
// The shared client's own limit on any request.
inline constexpr std::chrono::milliseconds kHttpClientTimeout{100'000};

// libcurl over http and https only; no redirects.
class CurlHttpPoster final : public IHttpPoster {
 public:
  explicit CurlHttpPoster(std::size_t maxBodyBytes = kMaxResponseBodyBytes,
                          std::chrono::milliseconds clientTimeout = kHttpClientTimeout);
  HttpPostResponse Post(const HttpPostRequest& request, std::stop_token cancel) override;

 private:
  std::size_t maxBodyBytes_;
  std::chrono::milliseconds clientTimeout_;
};

// Drops a trailing incomplete UTF-8 sequence so that a text cut at a byte limit stays whole.
void TrimToUtf8Boundary(std::string& text);

}  // namespace platform::http
