#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace web::service {

// A fresh file beside `target` that takes the new content piece by piece,
// then replaces `target` as a whole: its content flushed, renamed over it,
// the folder flushed so that the rename survives a power cut. Dropped before
// the rename (any failure, also of the upload), it is removed and `target`
// keeps its old content. FlushContent may run beside Install (they share no
// state); the caller serialises every other pair of calls.
class FileReplacement {
 public:
  // Throws std::system_error when the temporary file cannot be made.
  explicit FileReplacement(std::filesystem::path target);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Throws std::system_error, or std::runtime_error once `aborted` is set.
  void Write(std::string_view bytes, const std::stop_token& aborted);
  // Flushes and closes the new content. Throws std::system_error; the old
  // content is then still in place.
  void FlushContent();
  // Renames the new content over `target` (once; later calls do nothing).
  // Throws std::system_error while the old content is still in place.
  void Install();
  bool Installed() const { return installed_; }
  // Flushes the folder, which alone makes the rename survive a power cut:
  // the error text, or empty.
  std::string FlushFolder() const;

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool installed_ = false;
};

}  // namespace web::service
