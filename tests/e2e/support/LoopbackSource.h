#pragma once

// Connections to the server from chosen loopback source addresses: the whole
// of 127.0.0.0/8 is loopback, so one test can be many clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace e2e {

// A TCP connection from `source` (an IPv4 loopback address) to the server's
// `port` on 127.0.0.1, or -1. A non-blocking one may still be connecting.
inline int ConnectFrom(std::uint16_t port, const std::string& source, bool nonBlocking = false) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
       !(nonBlocking && errno == EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace e2e
