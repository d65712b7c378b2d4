#pragma once

#include <memory>
#include <string>

#include "platform/http/Application.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"

namespace platform::http::testing {

// An application served on 127.0.0.1 at a free port for the life of the object.
class TestServer {
 public:
  explicit TestServer(Application& app, HttpServerOptions options = {}) {
    app.Build();
    if (options.endpoints.empty()) options.endpoints.push_back({"127.0.0.1", 0, false});
    options.threads = 2;
    server_ = std::make_unique<HttpServer>(std::move(options), app.AsHandler(), app.AsPlanner());
    server_->Start();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::uint16_t Port() const { return server_->Port(); }
  HttpServer& Server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
};

// Sends raw bytes over one TCP connection and reads until the server closes it
// (or `deadlineMs` passes); returns what was received.
std::string RawExchange(std::uint16_t port, const std::string& bytes, int deadlineMs = 5000,
                        bool* closed = nullptr);

}  // namespace platform::http::testing
