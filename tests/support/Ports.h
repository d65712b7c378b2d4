#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

// Ports for the servers tests start, checked with binds of the protocols that will use them: a
// TCP bind does not see a port that only a UDP socket holds, nor the reverse.
namespace test_support {

// Address-reuse options a socket sets before its bind (flags).
inline constexpr int kReuseAddress = 1;
inline constexpr int kReusePort = 2;

// The binds another socket may try on a port that is already taken: both families, the wildcard
// and loopback, with either reuse option or both. On a socket bound without reuse, each must fail.
struct ReuseBind {
  const char* name;
  int family;
  const char* address;
  int reuse;
};
inline constexpr ReuseBind kReuseBinds[] = {
    {"IPv4 wildcard, SO_REUSEADDR", AF_INET, "", kReuseAddress},
    {"IPv4 wildcard, SO_REUSEPORT", AF_INET, "", kReusePort},
    {"IPv4 wildcard, both", AF_INET, "", kReuseAddress | kReusePort},
    {"IPv4 loopback, SO_REUSEADDR", AF_INET, "127.0.0.1", kReuseAddress},
    {"IPv6 wildcard, SO_REUSEADDR", AF_INET6, "", kReuseAddress},
    {"IPv6 wildcard, SO_REUSEPORT", AF_INET6, "", kReusePort},
    {"IPv6 wildcard, both", AF_INET6, "", kReuseAddress | kReusePort},
    {"IPv6 loopback, SO_REUSEADDR", AF_INET6, "::1", kReuseAddress},
    {"IPv6 loopback, both", AF_INET6, "::1", kReuseAddress | kReusePort},
};

// A socket bound to `address` (numeric, of `family`: AF_INET or AF_INET6, v6-only; empty for the
// wildcard) at `port` (0: any), held until destruction.
class BoundSocket {
 public:
  BoundSocket(int type, int family, const std::string& address, std::uint16_t port, int reuse = 0)
      : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const int one = 1;
    if ((reuse & kReuseAddress) != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if ((reuse & kReusePort) != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_any;
      if (!address.empty() && ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + address);
      }
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
      }
      length = sizeof(sockaddr_in);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      error_ = errno;
      return;
    }
    length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      error_ = errno;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool Bound() const { return error_ == 0; }
  // The bind's errno; 0 when bound.
  int Error() const { return error_; }
  std::uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_;
  int error_ = 0;
  std::uint16_t port_ = 0;
};

// The first port the kernel hands out for outgoing connections and port-0 binds.
inline std::uint16_t EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 0 || low > 65535) return 32768;
  return static_cast<std::uint16_t>(low);
}

// Whether `port` is free on the IPv4 and IPv6 wildcards for both UDP and TCP, as the server
// binds it (the relay's two UDP sockets, the web host's listener on the same number).
inline bool PortFree(std::uint16_t port) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const int family : {AF_INET, AF_INET6}) {
      if (!BoundSocket(type, family, "", port).Bound()) return false;
    }
  }
  return true;
}

// A port free for a server (PortFree), handed out once per test process.
inline std::uint16_t FreeServerPort() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handedOut;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  // Below the ephemeral range: a port found free there can be taken, before the server binds
  // it, by any connection or port-0 bind another test makes meanwhile. A random start keeps the
  // test programs that run at once apart.
  constexpr std::uint16_t kLow = 10000;
  const std::uint16_t high = EphemeralLow();
  const bool below = high > kLow + 1000;
  std::uniform_int_distribution<int> pick(kLow, below ? high - 1 : kLow);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port = 0;
    if (below) {
      port = static_cast<std::uint16_t>(pick(random));
    } else {
      port = BoundSocket(SOCK_DGRAM, AF_INET, "", 0).Port();
    }
    if (port != 0 && !handedOut.contains(port) && PortFree(port)) {
      handedOut.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no port free for UDP and TCP on IPv4 and IPv6");
}

}  // namespace test_support
