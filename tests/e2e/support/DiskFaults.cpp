/*
 * Controls the preloaded fault library through small files in a temporary folder. Environment()
 * hands the server the library and both paths at launch; the library looks for the files on every
 * intercepted call, so faults can be armed, replaced and cleared while the server runs.
 */
#include "e2e/support/DiskFaults.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace e2e {

DiskFaults::DiskFaults(const std::filesystem::path& folder)
    : under_(std::filesystem::canonical(folder)) {
  // mkdtemp replaces the X's in place, so the string must be writable and then holds the real
  // path.
  auto pattern = (std::filesystem::temp_directory_path() / "relay-faults-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  control_ = pattern;
}

DiskFaults::~DiskFaults() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(control_, ignored);
}

std::vector<std::pair<std::string, std::string>> DiskFaults::Environment() const {
  return {{"LD_PRELOAD", RELAY_DISK_FAULTS_LIBRARY},
          {"RELAY_DISK_FAULTS", control_.string()},
          {"RELAY_DISK_FAULTS_UNDER", under_.string() + "/"}};
}

namespace {

std::string Switch(std::string_view error, std::string_view pathEnd) {
  std::string word(error);
  // The library splits at the first space, as in "ENOSPC -shm".
  if (!pathEnd.empty()) word.append(" ").append(pathEnd);
  return word;
}

}  // namespace

void DiskFaults::FailWrites(std::string_view error, std::string_view pathEnd) const {
  Arm("write", Switch(error, pathEnd));
}

void DiskFaults::FailReads(std::string_view error, std::string_view pathEnd) const {
  Arm("read", Switch(error, pathEnd));
}

void DiskFaults::FailSyncs(std::string_view error, std::string_view pathEnd) const {
  Arm("sync", Switch(error, pathEnd));
}

void DiskFaults::DelaySyncs(std::chrono::milliseconds delay) const {
  if (delay.count() <= 0) {
    std::filesystem::remove(control_ / "sync-delay");
    return;
  }
  Arm("sync-delay", std::to_string(delay.count()));
}

void DiskFaults::Clear() const {
  for (const char* kind : {"write", "read", "sync", "sync-delay"})
    std::filesystem::remove(control_ / kind);
}

void DiskFaults::Arm(const char* kind, std::string_view word) const {
  // Written aside and renamed, so the server never reads a half-written switch.
  const auto ready = control_ / (std::string(kind) + ".new");
  {
    std::ofstream out(ready, std::ios::trunc);
    out << word;
    if (!out) throw std::runtime_error("cannot write " + ready.string());
  }
  // The stream is closed by now, and the rename replaces any switch of this kind already armed.
  std::filesystem::rename(ready, control_ / kind);
}

}  // namespace e2e
