#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "LoopbackUdp.h"
#include "platform/transport/wire/Endpoint.h"
#include "support/WaitFor.h"

namespace transport_test {

using Bytes = std::vector<std::uint8_t>;
inline constexpr auto kDeadline = std::chrono::seconds(5);

// Serves `server` on this thread, waking for its sockets or its next due time (at most every
// 5 ms), until `done` holds: false once `wait` has passed without it.
template <class Server, class Done>
bool ServeServerUntil(Server& server, Done&& done,
                      std::chrono::milliseconds wait =
                          std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::vector<pollfd> fds;
    for (const int fd : server.SocketFds()) {
      if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    const std::int64_t due = server.Service() - server.NowMs();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<std::int64_t>(due, 0, 5)));
  }
  return true;
}

// Waits on a condition that other threads change, with a deadline; never sleeps blindly.
class Waiter {
 public:
  template <class F>
  void Change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool WaitFor(P&& predicate, std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock lock(mutex_);
    return test_support::WaitFor(cv_, lock, predicate, timeout);
  }
  // For state no callback announces: re-checks every few ms until the deadline. The
  // predicate runs without the waiter's lock, since it may call into the transport, whose
  // callbacks take that lock.
  template <class P>
  bool Poll(P&& predicate, std::chrono::milliseconds timeout = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A bare UDP socket on 127.0.0.1 standing in for a client that sends hand-built packets.
class RawUdp {
 public:
  RawUdp() { fd_ = BindLoopbackUdp(port_); }
  // One on `address` (host byte order; all of 127.0.0.0/8 is this machine) and `port`: another
  // address than 127.0.0.1, with a port another socket has there if wanted. Self() names where
  // it is bound (port 0 when it could not be).
  RawUdp(std::uint32_t address, std::uint16_t port) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    socklen_t length = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  platform::transport::Endpoint Self() const {
    platform::transport::Endpoint self = platform::transport::Endpoint::Loopback4(port_);
    for (int i = 0; i < 4; ++i)
      self.address[i] = static_cast<std::uint8_t>(address_ >> (24 - 8 * i));
    return self;
  }
  void SendTo(std::uint16_t port, const Bytes& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Next datagram, or none once `timeout` passes without one.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = kDeadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buffer(2048);
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // Next datagram for which `accept` holds, skipping others.
  std::optional<Bytes> ReceiveWhere(const std::function<bool(const Bytes&)>& accept,
                                    std::chrono::milliseconds timeout = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = Receive(left);
      if (!d) return std::nullopt;
      if (accept(*d)) return d;
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t address_ = INADDR_LOOPBACK;
  std::uint16_t port_ = 0;
};

}  // namespace transport_test
