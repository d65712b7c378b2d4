#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

// A non-blocking UDP socket of one address family.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds the family's any-address on `port` (0 for any); IPv6 sockets are v6-only. The bind is
  // exclusive (no address reuse): a port another socket holds fails with EADDRINUSE, no later
  // socket can bind this one's port and take its datagrams, and port 0 gets a port no other
  // socket holds. False, with `error` set, when the socket cannot be opened or bound.
  bool Open(Endpoint::Family family, std::uint16_t port, std::string& error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  std::uint16_t LocalPort() const { return port_; }

  // 0 on success, else the errno of the failed send.
  int SendTo(std::span<const std::uint8_t> datagram, const Endpoint& to);
  // Size of the datagram read into `buffer` (which may be truncated when it is larger than
  // the buffer: the result is then buffer.size() + 1), or -1 when nothing is waiting.
  long Receive(std::span<std::uint8_t> buffer, Endpoint& from);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace platform::transport
