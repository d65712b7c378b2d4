#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::http::testing {

// One TCP connection to 127.0.0.1, optionally from another loopback source
// address, driven byte by byte by the test.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& sourceAddress = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False once the peer has closed or reset the connection.
  bool Send(const std::string& bytes);
  // Reads until `marker` has arrived, the peer closed or `wait` passed.
  std::string ReadUntil(const std::string& marker, std::chrono::milliseconds wait);
  // Waits until the server closes the connection; false when `wait` passed first.
  bool WaitClosed(std::chrono::milliseconds wait);
  // Bytes the server sent that the test has not read yet.
  std::size_t Unread() const;
  std::string Received() const { return received_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// Resident memory of this process, in bytes.
std::size_t ResidentBytes();
// Threads of this process.
std::size_t ThreadCount();

}  // namespace platform::http::testing
