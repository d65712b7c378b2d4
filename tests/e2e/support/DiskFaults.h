#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The switches of the preloaded fault library (DiskFaults.c) for one server: while armed, the
// server's writes or syncs of regular files (syncs: and folders) under one folder fail with an
// errno, or its syncs stall. The control folder is a temporary one of its own, removed at
// destruction.
class DiskFaults {
 public:
  // Faults only files under `folder` (made canonical, as the kernel names open files).
  explicit DiskFaults(const std::filesystem::path& folder);
  ~DiskFaults();
  DiskFaults(const DiskFaults&) = delete;
  DiskFaults& operator=(const DiskFaults&) = delete;

  // For ServerLaunch::env: the library preloaded and pointed at the switches.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // write, pwrite and pwrite64 fail with `error` ("ENOSPC", "EFBIG", "EDQUOT" or "EIO"), on
  // every file or only on those whose path ends with `pathEnd`.
  void FailWrites(std::string_view error, std::string_view pathEnd = {}) const;
  // read, pread and pread64 fail with `error` ("EIO"), on every file or only on those whose
  // path ends with `pathEnd`.
  void FailReads(std::string_view error, std::string_view pathEnd = {}) const;
  // fsync and fdatasync fail with `error`, on every file and folder or only on those whose path
  // ends with `pathEnd`.
  void FailSyncs(std::string_view error, std::string_view pathEnd = {}) const;
  // fsync and fdatasync first wait `delay` (a stalling disk); zero for none.
  void DelaySyncs(std::chrono::milliseconds delay) const;
  // Every call succeeds again.
  void Clear() const;

 private:
  void Arm(const char* kind, std::string_view word) const;

  std::filesystem::path control_;
  std::filesystem::path under_;
};

}  // namespace e2e
