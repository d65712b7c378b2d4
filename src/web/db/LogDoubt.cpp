#include "web/db/LogDoubt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "platform/io/FileDescriptor.h"

namespace web::db {

namespace {

// The write-ahead log's header: magic, format, page size, checkpoint count,
// two salts and a checksum, each 4 bytes.
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kIdentityOffset = 12;

}  // namespace

std::optional<LogDoubt::Identity> LogDoubt::Read(const std::string& logPath) {
  platform::io::FileDescriptor log(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (log.Get() < 0) return std::nullopt;
  std::array<unsigned char, kHeaderBytes> header{};
  if (::pread(log.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return std::nullopt;
  }
  Identity identity{};
  std::copy_n(header.begin() + kIdentityOffset, identity.size(), identity.begin());
  return identity;
}

void LogDoubt::SyncFailed(const std::optional<Identity>& before,
                          const std::optional<Identity>& after) {
  // SQLite may have started the log over while the sync ran: the frames it
  // failed to write may be in either log.
  doubting_ = true;
  doubted_.clear();
  if (before) doubted_.push_back(*before);
  if (after && after != before) doubted_.push_back(*after);
}

bool LogDoubt::Proves(const std::optional<Identity>& log) {
  if (!doubting_) return true;
  // A log that cannot be read proves nothing; neither does one a failed sync
  // may have left holes in.
  if (!log || std::find(doubted_.begin(), doubted_.end(), *log) != doubted_.end()) return false;
  doubting_ = false;
  doubted_.clear();
  return true;
}

}  // namespace web::db
