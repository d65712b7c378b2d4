#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/transport/LoopbackUdp.h"

namespace test_support {

// A UDP link on 127.0.0.1 between one client and a server, for clients on far or stuck links:
// what the client sends reaches the server `clientDelay` late, and while the server's side is
// blocked nothing the server sends reaches the client (as if the client stopped reading: it
// acknowledges nothing, while its own pings still keep the connection alive).
class DelayedLink {
 public:
  using Clock = std::chrono::steady_clock;

  DelayedLink(std::uint16_t serverPort, Clock::duration clientDelay)
      : route_(serverPort), delay_(clientDelay) {
    fd_ = transport_test::BindLoopbackUdp(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayedLink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  // Where the client sends.
  std::uint16_t Port() const { return port_; }
  void BlockServerSide(bool blocked) { blocked_ = blocked; }
  // The next datagram from the server that holds `bytes` anywhere is lost, once: the sender's
  // transport sends it again after its resend delay (on this link at least the delay).
  void LoseOnceFromServer(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(loseMutex_);
    lose_ = std::move(bytes);
  }
  std::uint64_t DroppedFromServer() const { return dropped_; }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
    sockaddr_in to;
  };

  void Run() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
      SendDue();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      // Drain what is there before looking at the clock again.
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        const bool fromServer = ntohs(from.sin_port) == route_.ServerPort();
        const auto to = route_.To(from);
        if (!to) continue;
        if (fromServer) {
          if (blocked_ || LosesNow(buffer.data(), static_cast<std::size_t>(n))) {
            ++dropped_;
            continue;
          }
          Send(buffer.data(), static_cast<std::size_t>(n), *to);
        } else if (delay_ == Clock::duration::zero()) {
          Send(buffer.data(), static_cast<std::size_t>(n), *to);
        } else {
          due_.push_back({Clock::now() + delay_, {buffer.begin(), buffer.begin() + n}, *to});
        }
      }
    }
  }
  bool LosesNow(const std::uint8_t* bytes, std::size_t size) {
    std::lock_guard lock(loseMutex_);
    if (lose_.empty() ||
        std::search(bytes, bytes + size, lose_.begin(), lose_.end()) == bytes + size) {
      return false;
    }
    lose_.clear();
    return true;
  }
  void SendDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      Send(due_.front().bytes.data(), due_.front().bytes.size(), due_.front().to);
      due_.pop_front();
    }
  }
  void Send(const std::uint8_t* bytes, std::size_t size, const sockaddr_in& to) {
    ::sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  transport_test::OneClientRoute route_;
  Clock::duration delay_;
  // The link's thread only.
  std::deque<Due> due_;
  std::atomic<bool> blocked_{false};
  std::mutex loseMutex_;  // guards lose_
  std::vector<std::uint8_t> lose_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace test_support
