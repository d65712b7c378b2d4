// The floor under both protocols: a bare UDP echo with no protocol at all, served by one thread
// with batched system calls, and clients that keep one datagram in flight each, as ours do.
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "PingPong.h"

namespace bench {

namespace {

// Datagrams per recvmmsg and sendmmsg, as our server batches them.
constexpr unsigned kBatch = 64;
// Room for any datagram a client sends; only kMessageSize bytes are expected.
constexpr std::size_t kSlotBytes = 2048;
// Batches drained per wakeup before the control pipe gets its turn again.
constexpr int kBatchesPerWakeup = 16;
// The socket buffers our transport asks for, so that neither side drops where the other keeps.
constexpr int kSendBufferBytes = 1 << 20;
constexpr int kReceiveBufferBytes = 4 << 20;
// A datagram without an echo after this long is taken as lost and sent again: nothing below
// the bench resends it.
constexpr std::int64_t kLostAfterNs = 1'000'000'000;
constexpr std::int64_t kProbeEveryNs = 200'000'000;

int OpenSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
  return fd;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One client: its own socket, connected to the server, as each of our clients has its own.
struct RawClient {
  int fd = -1;
  bool connected = false;
  std::int64_t sentNs = 0;
};

void SendOne(RawClient& c) {
  std::uint8_t message[kMessageSize] = {};
  c.sentNs = NowNs();
  std::memcpy(message, &c.sentNs, sizeof(c.sentNs));
  // A refused or dropped datagram is found by its missing echo and sent again.
  (void)::send(c.fd, message, sizeof(message), MSG_DONTWAIT);
}

// Reads everything waiting on the client's socket; returns the send time of the echo of the
// message in flight, or 0 when only stale echoes (or none) arrived.
std::int64_t TakeEcho(const RawClient& c) {
  std::int64_t matched = 0;
  std::uint8_t buffer[kSlotBytes];
  for (;;) {
    const ssize_t got = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ECONNREFUSED) continue;  // the server was not bound yet
    if (got < 0) return matched;
    if (static_cast<std::size_t>(got) != kMessageSize) continue;
    std::int64_t sent = 0;
    std::memcpy(&sent, buffer, sizeof(sent));
    if (sent == c.sentNs) matched = sent;
  }
}

int TimeoutMs(std::int64_t untilNs) {
  return static_cast<int>(std::clamp<std::int64_t>((untilNs - NowNs()) / 1'000'000, 0, 15));
}

LoadResult RunRawSlice(const Settings& s, int count, LoadGate& gate) {
  LoadResult result;
  result.rttMicros.reserve(2'000'000);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const sockaddr_in server = Loopback(s.port);
  std::vector<RawClient> clients(static_cast<std::size_t>(count));
  for (auto& c : clients) {
    c.fd = OpenSocket();
    if (c.fd < 0 ||
        ::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
      continue;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &c;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &e);
  }
  std::vector<epoll_event> ready(256);
  // Without a handshake, a client counts as connected once its first datagram came back.
  const auto connectDeadline = NowNs() + 20'000'000'000;
  std::int64_t lastProbe = 0;
  while (result.connected < count && NowNs() < connectDeadline) {
    if (NowNs() - lastProbe > kProbeEveryNs) {
      lastProbe = NowNs();
      for (auto& c : clients) {
        if (c.fd >= 0 && !c.connected) SendOne(c);
      }
    }
    const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 10);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<RawClient*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if (TakeEcho(*c) != 0 && !c->connected) {
        c->connected = true;
        result.connected++;
      }
    }
  }
  const std::int64_t endNs = gate.Arrive();
  const std::int64_t cpuStartNs = ThreadCpuNs();
  for (auto& c : clients) {
    if (c.connected) SendOne(c);
  }
  std::int64_t lastCheck = NowNs();
  while (NowNs() < endNs) {
    const int n =
        ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), TimeoutMs(endNs));
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<RawClient*>(ready[static_cast<std::size_t>(i)].data.ptr);
      const std::int64_t sent = TakeEcho(*c);
      if (sent == 0) continue;
      result.rttMicros.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
      result.roundTrips++;
      SendOne(*c);
    }
    const auto now = NowNs();
    if (now - lastCheck > 100'000'000) {
      lastCheck = now;
      for (auto& c : clients) {
        if (c.connected && now - c.sentNs > kLostAfterNs) {
          result.resent++;
          SendOne(c);
        }
      }
    }
  }
  result.seconds = static_cast<double>(NowNs() - gate.StartNs()) / 1e9;
  result.busiestThreadCpu = static_cast<double>(ThreadCpuNs() - cpuStartNs) / 1e9;
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(epoll);
  return result;
}

// The slots of one recvmmsg, sent back as they came with one sendmmsg.
struct EchoBatch {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kBatch * kSlotBytes);

  void Arm() {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{storage.data() + i * kSlotBytes, kSlotBytes};
      msghdr& h = headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
  }

  // Returns how many datagrams were read, 0 when none waits.
  unsigned Receive(int fd) {
    Arm();
    for (;;) {
      const int got = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<unsigned>(got) : 0;
    }
  }

  void EchoBack(int fd, unsigned count) {
    for (unsigned i = 0; i < count; ++i) iov[i].iov_len = headers[i].msg_len;
    unsigned start = 0;
    while (start < count) {
      const int sent = ::sendmmsg(fd, headers.data() + start, count - start, MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      // A datagram the kernel refuses is skipped: its client sends it again.
      start += sent > 0 ? static_cast<unsigned>(sent) : 1;
    }
  }
};

}  // namespace

void RunRawServer(std::uint16_t port, int controlFd, int reportFd) {
  const int fd = OpenSocket();
  sockaddr_in any = Loopback(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) _exit(4);
  EchoBatch batch;
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{controlFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      char command = 0;
      if (read(controlFd, &command, 1) != 1 || command == 'q') break;
      const long kb = ResidentKb();
      if (write(reportFd, &kb, sizeof(kb)) != sizeof(kb)) break;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (int pass = 0; pass < kBatchesPerWakeup; ++pass) {
      const unsigned got = batch.Receive(fd);
      if (got > 0) batch.EchoBack(fd, got);
      if (got < kBatch) break;
    }
  }
  ::close(fd);
}

LoadResult RunRawLoad(const Settings& s, const std::function<void()>& connected) {
  return RunSliced(s, connected,
                   [&s](int count, LoadGate& gate) { return RunRawSlice(s, count, gate); });
}

}  // namespace bench
