#include "platform/transport/socket/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/socket/SocketAddress.h"

namespace platform::transport {

namespace {

// The clients use 1 MiB socket buffers; bursts of snapshots to many peers need room too.
constexpr int kSendBufferBytes = 1 << 20;
// Thousands of peers answer a pass that sent to each of them (acks, pongs) within a few
// milliseconds, while the owner thread may be off its core: a few thousand small datagrams
// must wait in the kernel without loss. The kernel caps the request at net.core.rmem_max and
// charges only what is queued.
constexpr int kReceiveBufferBytes = 4 << 20;

}  // namespace

socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof(storage));
  if (e.IsV6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.address.data(), 16);
    a->sin6_scope_id = e.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(e.port);
  std::memcpy(&a->sin_addr, e.address.data(), 4);
  return sizeof(sockaddr_in);
}

bool FromSockaddr(const sockaddr_storage& storage, Endpoint& e) {
  e = Endpoint{};
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    e.family = Endpoint::Family::V6;
    std::memcpy(e.address.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
    e.scopeId = a->sin6_scope_id;
    return true;
  }
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(e.address.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
    return true;
  }
  return false;
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open(Endpoint::Family family, std::uint16_t port, std::string& error) {
  Close();
  const int domain = family == Endpoint::Family::V6 ? AF_INET6 : AF_INET;
  fd_ = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Neither SO_REUSEADDR nor SO_REUSEPORT: with either, a later socket that sets it too may
  // bind the same port, whoever owns it, and take every unicast datagram sent to it.
  const int one = 1;
  if (domain == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));

  Endpoint any;
  any.family = family;
  any.port = port;
  sockaddr_storage storage;
  const socklen_t length = ToSockaddr(any, storage);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    error = std::string("bind port ") + std::to_string(port) + ": " + std::strerror(errno);
    Close();
    return false;
  }
  socklen_t boundLength = sizeof(storage);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &boundLength);
  Endpoint bound;
  FromSockaddr(storage, bound);
  port_ = bound.port;
  return true;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

int UdpSocket::SendTo(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  if (fd_ < 0) return EBADF;
  sockaddr_storage storage;
  const socklen_t length = ToSockaddr(to, storage);
  const auto sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&storage), length);
  return sent < 0 ? errno : 0;
}

long UdpSocket::Receive(std::span<std::uint8_t> buffer, Endpoint& from) {
  if (fd_ < 0) return -1;
  for (;;) {
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&storage), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Errors reported for earlier sends (ICMP) are not datagrams; try the next one.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return -1;
    }
    if (!FromSockaddr(storage, from)) continue;
    if (static_cast<std::size_t>(n) > buffer.size()) return static_cast<long>(buffer.size()) + 1;
    return static_cast<long>(n);
  }
}

}  // namespace platform::transport
