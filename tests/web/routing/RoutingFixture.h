#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include "platform/http/Application.h"

#include "platform/http/HttpServer.h"
#include "web/routing/RouteTable.h"
#include "web/service/EndpointExtensions.h"

#include "support/TestFiles.h"

namespace web::routing::testing {

namespace fs = std::filesystem;
namespace http = platform::http;

// The real route table on an application without authentication, served on
// 127.0.0.1 at a free port: matching, binding and pipelines over real HTTP.
class RoutingServer {
 public:
  RoutingServer(WebHandlers handlers, RouteOptions options = {},
                std::optional<fs::path> webRoot = std::nullopt) {
    if (webRoot) web::service::MapSpaFallback(app_.Routes(), *webRoot);
    web::service::MapAllEndpoints(
        app_.Routes(), web::service::WebOptions{},
        MakeEndpointGroupMappers(std::make_shared<const WebHandlers>(std::move(handlers)),
                                 std::move(options)));
    app_.Build();
    http::HttpServerOptions serverOptions;
    serverOptions.endpoints.push_back({"127.0.0.1", 0, false});
    serverOptions.threads = 2;
    server_ = std::make_unique<http::HttpServer>(std::move(serverOptions), app_.AsHandler(),
                                                 app_.AsPlanner());
    server_->Start();
  }
  ~RoutingServer() { server_->Stop(); }

  http::Application& App() { return app_; }

  struct Reply {
    int status = 0;
    std::string body;
    std::string allow;
    std::string contentType;
  };

  // One request on its own connection, sent exactly as given: no header is
  // added but Host, and Content-Length when there is a body.
  Reply Send(const std::string& method, const std::string& path,
             std::optional<std::string> contentType = std::nullopt, std::string body = {},
             bool chunkedWithoutBody = false) const {
    namespace beast = boost::beast;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
    beast::http::request<beast::http::string_body> request(beast::http::string_to_verb(method),
                                                           path, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    if (contentType) request.set(beast::http::field::content_type, *contentType);
    if (!body.empty()) {
      request.body() = std::move(body);
      request.prepare_payload();
    } else if (chunkedWithoutBody) {
      request.chunked(true);
    }
    beast::http::write(socket, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    reply.allow = std::string(response[beast::http::field::allow]);
    reply.contentType = std::string(response[beast::http::field::content_type]);
    return reply;
  }

 private:
  http::Application app_;
  std::unique_ptr<http::HttpServer> server_;
};

// A temporary folder removed with the object.
using TempFolder = test_support::TempFolder;

// The name of the route whose handler ran, as its 200 body.
inline HandlerResult Named(const char* name) { return http::Response::Text(200, name); }

}  // namespace web::routing::testing
