#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace platform::http {

// An open file served as a response body. The file is opened by the handler
// (so a missing file is its 404) and read by the connection in bounded
// chunks; a file replaced meanwhile by a rename keeps serving the opened one.
class FileBody {
  struct Key {
    explicit Key() = default;
  };

 public:
  FileBody(Key, int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The regular file at `path`, or null when there is none or it cannot be opened.
  static std::shared_ptr<const FileBody> Open(const std::filesystem::path& path);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t Size() const { return size_; }
  // Up to buffer.size() bytes from `offset`; fewer only at the end of the
  // file. Throws std::system_error when the read fails.
  std::size_t ReadAt(std::uint64_t offset, std::span<char> buffer) const;

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace platform::http
