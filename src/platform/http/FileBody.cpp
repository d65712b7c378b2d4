/*
 * Opens a regular file read-only and serves positioned reads from its descriptor, which the object
 * owns until its destructor closes it.
 */
#include "platform/http/FileBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::http {

std::shared_ptr<const FileBody> FileBody::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  // A directory can be opened read-only too, so the type is checked on the descriptor, which must
  // be closed here because no FileBody owns it yet.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const FileBody>(Key{}, fd, static_cast<std::uint64_t>(info.st_size));
}

FileBody::~FileBody() { ::close(fd_); }

std::size_t FileBody::ReadAt(std::uint64_t offset, std::span<char> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // pread leaves the descriptor's file position alone, so readers sharing one FileBody do not
    // disturb each other.
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read of a served file");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace platform::http
