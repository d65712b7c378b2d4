#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2e {

// A link on 127.0.0.1 in front of a server's UDP port, for several clients at once: each client
// heard on the link's port gets a socket of its own toward the server (the server sees one
// address per client, as over a real network). Every datagram, either way, is dropped with a
// seeded chance (a generator per client and direction, so each link's decisions replay for
// the same arrival order) or delivered `delay` later, in the order it came. Bounded: past
// `maxClients` new clients are not served, past `maxHeld` datagrams in transit the rest are
// dropped and counted apart.
class LossyLink {
 public:
  struct Settings {
    std::chrono::milliseconds delay{0};
    double loss = 0;
    std::uint32_t seed = 1;
    std::size_t maxClients = 64;
    std::size_t maxHeld = 1 << 16;
  };

  LossyLink(std::uint16_t serverPort, Settings settings) : settings_(settings) {
    server_ = Loopback(serverPort);
    front_ = OpenSocket(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyLink() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (const Client& c : clients_) ::close(c.fd);
  }
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  // Where the clients send.
  std::uint16_t Port() const { return port_; }
  std::uint64_t Dropped() const { return dropped_; }
  std::uint64_t Forwarded() const { return forwarded_; }
  // Datagrams dropped because too many were in transit (none in a sound test).
  std::uint64_t Overflowed() const { return overflowed_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    sockaddr_in address;
    int fd;
    std::mt19937 up;
    std::mt19937 down;
  };
  struct Held {
    Clock::time_point due;
    int fromFd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int OpenSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("lossy link: no socket");
    // Room for the bursts of hundreds of messages in flight that the tests make.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      throw std::runtime_error("lossy link: no port");
    }
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
  }
  static bool Same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }

  Client* ClientAt(const sockaddr_in& from) {
    for (Client& c : clients_) {
      if (Same(c.address, from)) return &c;
    }
    if (clients_.size() >= settings_.maxClients) return nullptr;
    std::uint16_t unused = 0;
    const auto index = static_cast<std::uint32_t>(clients_.size());
    clients_.push_back(Client{from, OpenSocket(unused),
                              std::mt19937(settings_.seed * 2654435761u + index),
                              std::mt19937(settings_.seed * 2246822519u + index)});
    return &clients_.back();
  }

  void Take(std::mt19937& random, int fromFd, const sockaddr_in& to, const std::uint8_t* data,
            std::size_t size) {
    if (std::uniform_real_distribution<double>(0, 1)(random) < settings_.loss) {
      dropped_++;
      return;
    }
    if (held_.size() >= settings_.maxHeld) {
      overflowed_++;
      return;
    }
    held_.push_back(Held{Clock::now() + settings_.delay, fromFd, to,
                         std::vector<std::uint8_t>(data, data + size)});
  }

  void Release() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      ::sendto(h.fromFd, h.bytes.data(), h.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&h.to), sizeof(h.to));
      forwarded_++;
      held_.pop_front();
    }
  }

  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
      Release();
      int wait = 5;
      if (!held_.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(held_.front().due - Clock::now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 5));
      }
      fds.assign(1, pollfd{front_, POLLIN, 0});
      for (const Client& c : clients_) fds.push_back(pollfd{c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
      // From the clients, toward the server through each one's own socket.
      if (fds[0].revents & POLLIN) {
        for (;;) {
          sockaddr_in from{};
          socklen_t length = sizeof(from);
          const auto n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
          if (n < 0) break;
          Client* client = ClientAt(from);
          if (client != nullptr) Take(client->up, client->fd, server_, buffer.data(), n);
        }
      }
      // From the server, back to the client each socket stands for.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Client& client = clients_[i - 1];
        for (;;) {
          const auto n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
          if (n < 0) break;
          Take(client.down, front_, client.address, buffer.data(), n);
        }
      }
    }
  }

  Settings settings_;
  sockaddr_in server_{};
  int front_ = -1;
  std::uint16_t port_ = 0;
  // Touched by the link's thread only (clients_ is read by the destructor after the join).
  std::deque<Client> clients_;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  std::thread thread_;
};

}  // namespace e2e
