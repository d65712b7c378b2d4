#pragma once

// A master server on loopback for tests: records every request and answers as told.

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

struct StandInAnswer {
  int status = 200;
  std::string body;
  // Keeps the connection open without answering until the stand-in stops.
  bool hang = false;
};

class MasterServerStandIn {
 public:
  using Responder = std::function<StandInAnswer(const RecordedRequest&)>;

  explicit MasterServerStandIn(Responder responder = {})
      : responder_(std::move(responder)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // A server started as a child process must not inherit the listener: it would keep the
    // port open after the stand-in went away, and posts would hang instead of being refused.
    KeepFromChildren(acceptor_.native_handle());
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  ~MasterServerStandIn() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ec;
    {
      // A blocking accept is not woken by closing the acceptor; a connection wakes it.
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
      acceptThread_.join();
    }
    acceptor_.close(ec);
    for (auto& t : sessions_) t.join();
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  void SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // True when at least `count` requests arrived within `timeout`.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  static void KeepFromChildren(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

  void AcceptLoop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      KeepFromChildren(socket.native_handle());
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    RecordedRequest recorded{std::string(req.method_string()), std::string(req.target()),
                             std::string(req[http::field::content_type]), req.body()};
    StandInAnswer answer;
    {
      std::unique_lock lock(mutex_);
      if (responder_) answer = responder_(recorded);
      requests_.push_back(recorded);
      changed_.notify_all();
      if (answer.hang) {
        changed_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = answer.body;
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Responder responder_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::list<std::thread> sessions_;
  std::thread acceptThread_;
};

}  // namespace relay::testing
