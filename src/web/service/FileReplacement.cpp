/*
 * Writes new content to a temporary file and swaps it in by rename, so the target name leads to
 * either the whole old file or the whole new one. Write needs the descriptor that FlushContent
 * closes, and FlushFolder belongs after Install because it syncs the rename.
 */
#include "web/service/FileReplacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/io/FileDescriptor.h"
#include "web/service/SaveFolder.h"

namespace web::service {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileReplacement::FileReplacement(std::filesystem::path target) : target_(std::move(target)) {
  temporary_ = TemporarySavePath(target_);
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never
  // overwritten.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) ThrowErrno("create " + temporary_.string());
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (installed_) return;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

void FileReplacement::Write(std::string_view bytes, const std::stop_token& aborted) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (aborted.stop_requested()) throw std::runtime_error("Upload aborted by the client");
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write " + temporary_.string());
    }
    // A write may take only part of the data: if 4 of 10 bytes go through, the next round starts
    // at offset 4 with 6 left.
    written += static_cast<std::size_t>(n);
  }
}

void FileReplacement::FlushContent() {
  if (::fsync(fd_) != 0) ThrowErrno("flush " + temporary_.string());
  // fd_ becomes -1 before the result is checked, so the destructor cannot close the same number
  // again when this throws.
  if (::close(std::exchange(fd_, -1)) != 0) ThrowErrno("close " + temporary_.string());
}

void FileReplacement::Install() {
  if (installed_) return;
  std::filesystem::rename(temporary_, target_);
  // Reached only if the rename did not throw; otherwise the destructor still removes the temporary
  // file.
  installed_ = true;
}

std::string FileReplacement::FlushFolder() const {
  const auto folder = target_.parent_path();
  platform::io::FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.Get() < 0) return "open " + folder.string() + ": " + std::strerror(errno);
  // EINVAL: a file system that keeps no folder to sync; the rename is as safe as it gets.
  if (::fsync(handle.Get()) != 0 && errno != EINVAL) {
    return "flush " + folder.string() + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace web::service
