#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/Headers.h"
#include "platform/http/HttpLimits.h"

namespace platform::http {

struct HttpClientOptions {
  // A PEM file of trusted roots used instead of the system store (tests); empty: system store.
  std::string caBundlePath;
  std::chrono::milliseconds timeout = kDefaultClientTimeout;
  std::size_t maxResponseBytes = kDefaultClientMaxResponseBytes;
  std::string userAgent = "relay-server";
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's
  // When set, the transfer gives up soon after it turns true (a stopping owner).
  const std::atomic<bool>* cancel = nullptr;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Transport failures: unreachable, TLS refused, timed out, response over the cap.
class HttpClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outgoing HTTP over libcurl: http and https only, certificates and host names
// always verified, no redirects followed, bodies read up to a cap. Safe to use
// from several threads (each call has its own handle).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  ClientResponse Send(const ClientRequest& request) const;
  ClientResponse Get(std::string url, Headers headers = {}) const;
  ClientResponse Post(std::string url, std::string body, std::string contentType,
                      Headers headers = {}) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace platform::http
