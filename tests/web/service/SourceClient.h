/*
 * Sends blocking requests through Boost.Beast and returns each answer as plain status, body and
 * headers. The first Send connects, later ones reuse the stream, and an answer that ends the
 * connection drops it so that the next Send connects again.
 */
#pragma once

// An HTTP/1.1 client whose connection leaves from a chosen loopback address
// (any of 127.0.0.0/8), so that tests can play many callers at once. It keeps
// one connection open and sends each request exactly as given, adding only
// Host and Content-Length.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace web::service::testing {

class SourceClient {
 public:
  struct Reply {
    int status = 0;
    std::string body;
    boost::beast::http::fields headers;
  };

  SourceClient(const std::string& source, std::uint16_t port) : source_(source), port_(port) {}

  Reply Send(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             std::string body = {}) {
    namespace bhttp = boost::beast::http;
    if (!stream_) Connect();
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    // Because set replaces a field of the same name, a caller's Host overrides the default and a
    // repeated name keeps its last value.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // An empty POST or PUT still announces a Content-Length of 0.
    if (!request.body().empty() || method == "POST" || method == "PUT") request.prepare_payload();
    stream_->expires_after(std::chrono::seconds(30));
    bhttp::write(*stream_, request);
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises Beast's default response limit of 8 MiB; a longer body makes the read throw.
    parser.body_limit(16 * 1024 * 1024);
    bhttp::read(*stream_, buffer_, parser);
    Reply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = parser.get().body();
    reply.headers = parser.get().base();
    if (!parser.get().keep_alive()) stream_.reset();
    return reply;
  }

 private:
  void Connect() {
    namespace net = boost::asio;
    stream_.emplace(io_);
    auto& socket = stream_->socket();
    socket.open(net::ip::tcp::v4());
    // Binding must come after open and before connect; port 0 lets the system pick a free one.
    socket.bind({net::ip::make_address(source_), 0});
    stream_->expires_after(std::chrono::seconds(30));
    stream_->connect({net::ip::make_address("127.0.0.1"), port_});
  }

  std::string source_;
  std::uint16_t port_;
  boost::asio::io_context io_;
  std::optional<boost::beast::tcp_stream> stream_;
  // Kept between calls because a read may take in bytes beyond the current answer.
  boost::beast::flat_buffer buffer_;
};

}  // namespace web::service::testing
