#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>

namespace web::service::admin_testing {

// A server-sent-events reader over a real TCP connection: sends one GET and
// collects the response as it arrives, with the chunked framing removed, so a
// test can wait for the text of each event the moment it is written.
class SseClient {
 public:
  SseClient(std::uint16_t port, std::string_view path, std::string_view cookie) : socket_(io_) {
    namespace net = boost::asio;
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!cookie.empty()) request += "Cookie: " + std::string(cookie) + "\r\n";
    request += "\r\n";
    net::write(socket_, net::buffer(request));
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~SseClient() { Close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // Goes away as a browser tab does: the connection is closed.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    // The shutdown ends the reader's receive; the descriptor is closed only once it is done.
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    if (reader_.joinable()) reader_.join();
    socket_.close(ignored);
  }

  // The status line's code once the headers arrived (0 when they did not).
  int WaitForStatus(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return headersDone_ || ended_; });
    return status_;
  }
  // The response headers as sent (lower-case lookups are up to the caller).
  std::string Headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }
  // True once the decoded body holds `text` at or after `from`.
  bool WaitForBody(std::string_view text, std::size_t from = 0,
                   std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
      return body_.size() >= from && body_.find(text, from) != std::string::npos;
    });
  }
  // True once the server ended the response or the connection.
  bool WaitForEnd(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ended_; });
  }
  std::string Body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  void ReadLoop() {
    std::string raw;
    char buffer[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      raw.append(buffer, n);
      std::lock_guard lock(mutex_);
      Parse(raw);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Moves whole chunks from `raw` into the body; keeps a partial chunk.
  void Parse(std::string& raw) {
    if (!headersDone_) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headers_ = raw.substr(0, end + 2);
      raw.erase(0, end + 4);
      headersDone_ = true;
      if (headers_.size() > 12) status_ = std::stoi(headers_.substr(9, 3));
      std::string lower = headers_;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw;
      raw.clear();
      return;
    }
    for (;;) {
      const auto lineEnd = raw.find("\r\n");
      if (lineEnd == std::string::npos) return;
      const std::size_t size = std::stoul(raw.substr(0, lineEnd), nullptr, 16);
      if (raw.size() < lineEnd + 2 + size + 2) return;
      body_.append(raw, lineEnd + 2, size);
      raw.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) {
        ended_ = true;
        return;
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool headersDone_ = false;
  bool ended_ = false;
  bool chunked_ = false;
  int status_ = 0;
  std::string headers_;
  std::string body_;
};

}  // namespace web::service::admin_testing
