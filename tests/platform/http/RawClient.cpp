/*
 * Drives one loopback TCP connection with plain socket calls, and reads two figures about the test
 * process from /proc. The constructor leaves fd_ at -1 on failure, which the other methods check
 * before they touch the socket. ReadUntil gathers bytes in received_ and notes the peer's end in
 * closed_; WaitClosed is built on it.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace platform::http::testing {

RawClient::RawClient(std::uint16_t port, const std::string& sourceAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding first fixes the source address; its port stays 0, so the kernel picks a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process. A short send is continued from `sent`.
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::ReadUntil(const std::string& marker, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::array<char, 16 * 1024> buf{};
  // The search covers everything received so far, so a marker that came with an earlier call
  // returns at once, without reading.
  while (fd_ >= 0 && !closed_ && received_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop's head, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    received_.append(buf.data(), static_cast<std::size_t>(n));
  }
  return received_;
}

bool RawClient::WaitClosed(std::chrono::milliseconds wait) {
  // The marker starts with a NUL, which text replies do not contain, so the read ends at the close
  // or the deadline.
  ReadUntil(std::string(1, '\0') + "never", wait);
  return closed_ || fd_ < 0;
}

std::size_t RawClient::Unread() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

namespace {

std::size_t StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name with the same beginning from matching.
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::size_t value = 0;
    fields >> value;
    return value;
  }
  return 0;
}

}  // namespace

// The kernel reports VmRSS in kB: 2048 becomes 2097152 bytes.
std::size_t ResidentBytes() { return StatusField("VmRSS") * 1024; }
std::size_t ThreadCount() { return StatusField("Threads"); }

}  // namespace platform::http::testing
