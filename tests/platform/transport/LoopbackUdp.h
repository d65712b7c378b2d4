#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace transport_test {

// A UDP socket on a free port of 127.0.0.1; `flags` joins SOCK_DGRAM (SOCK_NONBLOCK, say).
inline int BindLoopbackUdp(std::uint16_t& port, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// Where a link between one client and a server sends what it hears: the server's datagrams go
// to the last client heard from, anyone else's go to the server.
class OneClientRoute {
 public:
  explicit OneClientRoute(std::uint16_t serverPort) : serverPort_(serverPort) {}
  std::uint16_t ServerPort() const { return serverPort_; }

  // None while the server speaks before any client has.
  std::optional<sockaddr_in> To(const sockaddr_in& from) {
    if (ntohs(from.sin_port) == serverPort_) return client_;
    client_ = from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort_);
    return to;
  }

 private:
  std::uint16_t serverPort_;
  std::optional<sockaddr_in> client_;
};

}  // namespace transport_test
