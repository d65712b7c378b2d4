#include "web/service/SaveEndpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/http/HttpLimits.h"
#include "web/contract/Contract.h"
#include "web/service/ClaimsPrincipalExtensions.h"
#include "web/service/FileResults.h"
#include "web/service/GameEndpoints.h"
#include "web/service/SaveFolder.h"

namespace web::service::SaveEndpoints {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteChunkBytes = 64 * 1024;

platform::http::Response InvalidFileType() {
  return platform::http::Response::Json(
      400,
      web::contract::Write(web::contract::Error(web::contract::ErrorCodes::SaveInvalidFileType),
                           web::contract::Settings::WebApi));
}

// The save's folder and file name, made only from the parsed type and the
// ticket's GUID; nothing of the request text reaches the path.
struct SaveTarget {
  fs::path folder;
  std::string fileName;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Hands out the next piece of the new file's content; empty at the end.
using ChunkSource = std::function<std::string_view()>;

// Writes what `next` yields to a fresh file beside `target`, flushes it to
// disk and renames it over `target`; on any failure (also of the source) the
// temporary file is removed and `target` keeps its old content.
void ReplaceFileAtomically(const fs::path& target, const ChunkSource& next,
                           const std::stop_token& aborted) {
  const fs::path temporary = TemporarySavePath(target);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.Get() < 0) ThrowErrno("create " + temporary.string());
  try {
    for (std::string_view bytes = next(); !bytes.empty(); bytes = next()) {
      std::size_t written = 0;
      while (written < bytes.size()) {
        if (aborted.stop_requested()) throw std::runtime_error("Upload aborted by the client");
        const ssize_t n = ::write(fd.Get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          ThrowErrno("write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
      }
    }
    if (::fsync(fd.Get()) != 0) ThrowErrno("flush " + temporary.string());
    if (::close(fd.Release()) != 0) ThrowErrno("close " + temporary.string());
    if (aborted.stop_requested()) throw std::runtime_error("Upload aborted by the client");
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  // The rename itself survives a power cut only once the folder is flushed;
  // the new save is complete either way, so a failure here is not an error.
  FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) ::fsync(folder.Get());
}

// The request body as it arrives, one buffer at a time; a body already in
// memory (no reader) in pieces of the same size.
ChunkSource BodyChunks(platform::http::Request& context, std::vector<char>& buffer) {
  buffer.resize(kWriteChunkBytes);
  if (context.bodyReader) {
    return [&context, &buffer]() -> std::string_view {
      const std::size_t n = context.bodyReader->Read(buffer);
      return {buffer.data(), n};
    };
  }
  auto offset = std::make_shared<std::size_t>(0);
  return [&context, offset]() -> std::string_view {
    const std::string_view all = context.body;
    const std::size_t n = std::min(kWriteChunkBytes, all.size() - *offset);
    const auto piece = all.substr(*offset, n);
    *offset += n;
    return piece;
  };
}

}  // namespace

std::string GetPlayerSaveFileName(const platform::io::Guid& userGuid) {
  return "player_" + userGuid.ToStringN() + ".sav";
}

bool IsZipArchive(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 &&
         bytes[3] == 0x04;
}

bool IsZipArchive(std::string_view bytes) {
  return IsZipArchive(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<platform::http::Response> CheckSaveAccess(platform::http::Request& context,
                                                        IPlayerAccessService& access) {
  const auto guid = GetUserGuid(context);
  if (!guid) return platform::http::Response::Status(401);
  std::string password;
  for (const auto value : context.headers.GetAll(GameEndpoints::kServerPasswordHeader)) {
    if (!password.empty()) password.push_back(',');
    password.append(value);
  }
  const auto result = access.CheckAsync(*guid, password, context.aborted);
  if (result.IsAllowed) return std::nullopt;
  return platform::http::Response::Json(
      403, web::contract::Write(web::contract::GameConnectForbiddenResponse{result.DenialReason},
                                web::contract::Settings::Context));
}

platform::http::Response HandleGetSave(FileType type, platform::http::Request& context,
                                       const std::filesystem::path& baseFolder) {
  const fs::path saves = baseFolder / kSavesFolder;
  if (!fs::is_directory(saves)) return platform::http::Response::Status(404);
  fs::path file;
  std::string name;
  if (type == FileType::WorldSave) {
    file = saves / kWorldSaveName;
    name = kWorldSaveName;
  } else if (type == FileType::PlayerSave) {
    const auto guid = GetUserGuid(context);
    if (!guid) return platform::http::Response::Status(401);
    name = GetPlayerSaveFileName(*guid);
    file = saves / kPlayersFolder / name;
  } else {
    return InvalidFileType();
  }
  if (!fs::is_regular_file(file)) return platform::http::Response::Status(404);
  // Served from disk in chunks: a client that does not read holds one chunk.
  auto body = platform::http::FileBody::Open(file);
  if (!body) return platform::http::Response::Status(404);
  std::array<char, 4> magic{};
  const std::size_t n = body->ReadAt(0, magic);
  const bool zip = IsZipArchive(std::string_view(magic.data(), n));
  return FileResult(std::move(body), zip ? "application/zip" : "application/octet-stream", name);
}

platform::http::Response HandlePutSave(FileType type, platform::http::Request& context,
                                       const std::filesystem::path& baseFolder,
                                       web::db::IBannedPlayerRepository& bans) {
  if (type != FileType::WorldSave && type != FileType::PlayerSave) return InvalidFileType();
  const auto guid = GetUserGuid(context);
  if (type == FileType::PlayerSave && !guid) return platform::http::Response::Status(401);
  if (guid && bans.IsBannedAsync(guid->ToString())) {
    return platform::http::Response::Json(403,
                                          web::contract::Write(
                                              web::contract::GameConnectForbiddenResponse{
                                                  web::contract::PlayerAccessDenialReason::Banned},
                                              web::contract::Settings::Context));
  }
  if (context.body.size() > platform::http::kMaxRequestBodyBytes) {
    return platform::http::Response::Status(413);
  }
  const fs::path saves = baseFolder / kSavesFolder;
  const fs::path folder = type == FileType::WorldSave ? saves : saves / kPlayersFolder;
  const std::string name =
      type == FileType::WorldSave ? std::string(kWorldSaveName) : GetPlayerSaveFileName(*guid);
  fs::create_directories(folder);
  std::vector<char> buffer;
  try {
    ReplaceFileAtomically(folder / name, BodyChunks(context, buffer), context.aborted);
  } catch (const platform::http::BodyReadError& e) {
    // Too large, too slow or cut off: the old save stays as it was.
    return platform::http::Response::Status(e.Status() != 0 ? e.Status() : 400);
  }
  return platform::http::Response::Status(204);
}

}  // namespace web::service::SaveEndpoints
