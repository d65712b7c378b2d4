/*
 * Relays datagrams on a single thread that owns the socket's traffic from constructor to
 * destructor. The thread polls, asks the route where a datagram goes, then drops it, holds it back
 * or passes it on by one random roll. A held datagram leaves after the next one passed on, or once
 * the socket falls quiet. The counters and the stop flag are atomic because the test's thread uses
 * them while the relay runs.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "LoopbackUdp.h"

namespace transport_test {

// A UDP relay on 127.0.0.1 between one client and a server that drops and reorders
// datagrams in both directions. The decisions come from a seeded generator, so a failing
// seed can be replayed (thread timing aside).
class LossyProxy {
 public:
  LossyProxy(std::uint16_t serverPort, std::uint32_t seed, double lossRate, double reorderRate)
      : route_(serverPort), random_(seed), loss_(lossRate), reorder_(reorderRate) {
    fd_ = BindLoopbackUdp(port_);
    // Started last, since Run() reads fd_ and the members set before it.
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyProxy() {
    // Run() sees the flag after at most one 10 ms poll; closing waits for the join so it never
    // polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::uint64_t Dropped() const { return dropped_; }
  std::uint64_t Reordered() const { return reordered_; }

 private:
  struct Held {
    std::vector<std::uint8_t> bytes;
    sockaddr_in to;
  };

  void Run() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A quiet 10 ms releases the held datagram, so the last one of an exchange is not kept
      // forever.
      if (::poll(&p, 1, 10) <= 0) {
        Release();
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const auto route = route_.To(from);
      if (!route) continue;
      const sockaddr_in to = *route;
      std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + n);
      const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
      if (roll < loss_) {
        dropped_++;
        continue;
      }
      // With loss 0.1 and reorder 0.2, a roll of 0.05 drops, 0.25 holds and 0.5 passes. While one
      // is held, 0.25 passes too.
      if (roll < loss_ + reorder_ && !held_) {
        reordered_++;
        held_ = Held{std::move(bytes), to};
        continue;
      }
      Send(bytes, to);
      Release();
    }
  }
  void Release() {
    if (!held_) return;
    Send(held_->bytes, held_->to);
    held_.reset();
  }
  void Send(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  OneClientRoute route_;
  std::mt19937 random_;
  double loss_;
  double reorder_;
  std::optional<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> reordered_{0};
  std::thread thread_;
};

}  // namespace transport_test
