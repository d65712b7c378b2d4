#include "web/service/SaveEndpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/http/BodyConsumer.h"
#include "platform/http/HttpLimits.h"
#include "platform/io/FileDescriptor.h"
#include "web/contract/Contract.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/routing/WriteFailure.h"
#include "web/service/FileResults.h"
#include "web/service/GameEndpoints.h"
#include "web/service/SaveFolder.h"
#include "web/service/WebApiServices.h"

namespace web::service::SaveEndpoints {

namespace {

using platform::io::FileDescriptor;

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

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A save's writes fail alike while the disk does, and any player can upload: one line of each
// kind per interval.
web::routing::WriteFailureLog& SaveWriteFailures() {
  static web::routing::WriteFailureLog log;
  return log;
}

// A fresh file beside `target` that takes the new content piece by piece;
// Commit flushes it to disk and renames it over `target`. Dropped before
// that (any failure, also of the upload), it is removed and `target` keeps
// its old content.
class FileReplacement {
 public:
  explicit FileReplacement(fs::path target) : target_(std::move(target)) {
    temporary_ = TemporarySavePath(target_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) ThrowErrno("create " + temporary_.string());
  }
  ~FileReplacement() {
    if (committed_) return;
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  void Write(std::string_view bytes, const std::stop_token& aborted) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      if (aborted.stop_requested()) throw std::runtime_error("Upload aborted by the client");
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("write " + temporary_.string());
      }
      written += static_cast<std::size_t>(n);
    }
  }

  // Throws std::system_error while the old save is still in place. Past the rename the new
  // save is in force: the error text of the folder's failed sync, which alone makes the rename
  // survive a power cut, or empty.
  std::string Commit(const std::stop_token& aborted) {
    if (::fsync(fd_) != 0) ThrowErrno("flush " + temporary_.string());
    if (::close(std::exchange(fd_, -1)) != 0) ThrowErrno("close " + temporary_.string());
    if (aborted.stop_requested()) throw std::runtime_error("Upload aborted by the client");
    fs::rename(temporary_, target_);
    committed_ = true;
    const auto folder = target_.parent_path();
    FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.Get() < 0) return "open " + folder.string() + ": " + std::strerror(errno);
    // EINVAL: a file system that keeps no folder to sync; the rename is as safe as it gets.
    if (::fsync(handle.Get()) != 0 && errno != EINVAL) {
      return "flush " + folder.string() + ": " + std::strerror(errno);
    }
    return {};
  }

 private:
  fs::path target_;
  fs::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// One save upload: each piece of the body is written as it arrives, then
// the save is replaced as a whole. Once a write fails at the disk the rest
// of the body is read and dropped, and the answer says what became of the
// save: the old one whole, or the new one in force but not confirmed.
class SaveUpload final : public platform::http::IBodyConsumer {
 public:
  SaveUpload(const fs::path& folder, const std::string& name,
             const platform::http::Request& request)
      : aborted_(request.aborted), method_(request.method), path_(request.path) {
    try {
      fs::create_directories(folder);
      file_.emplace(folder / name);
    } catch (const std::system_error& e) {
      Refused(e);
    }
  }
  bool TakesPieces() const override { return true; }
  void Consume(std::span<const char> piece) override {
    if (!file_) return;
    try {
      file_->Write({piece.data(), piece.size()}, aborted_);
    } catch (const std::system_error& e) {
      Refused(e);
    }
  }
  platform::http::Response Finish(std::string) override {
    if (file_) {
      try {
        const auto unconfirmed = file_->Commit(aborted_);
        if (unconfirmed.empty()) return platform::http::Response::Status(204);
        return Answer(web::routing::NotDurableFailure(), unconfirmed);
      } catch (const std::system_error& e) {
        Refused(e);
      }
    }
    return Answer(*failure_, reason_);
  }

 private:
  // Nothing of the new save is in place: the temporary file goes at once.
  void Refused(const std::system_error& e) {
    file_.reset();
    failure_ = web::routing::ClassifyFileWriteFailure(e.code().value());
    reason_ = e.what();
  }
  platform::http::Response Answer(const web::routing::WriteFailure& failure,
                                  const std::string& reason) const {
    static const platform::logging::Logger log{std::string(kSaveFilesCategory)};
    SaveWriteFailures().Report(log, method_, path_, failure, reason);
    return web::routing::WriteFailureAnswer(failure);
  }

  std::optional<FileReplacement> file_;
  std::stop_token aborted_;
  std::string method_;
  std::string path_;
  std::optional<web::routing::WriteFailure> failure_;
  std::string reason_;
};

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
  const auto guid = host::GetUserGuid(context);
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
    const auto guid = host::GetUserGuid(context);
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
  const auto guid = host::GetUserGuid(context);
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
  // The body still on the wire is written as the connection reads it (too
  // large, too slow or cut off, the old save stays as it was); one already
  // in memory is written the same way here.
  auto upload = std::make_shared<SaveUpload>(folder, name, context);
  if (context.bodyPending) return platform::http::Response::AwaitBody(std::move(upload));
  const std::string_view all = context.body;
  for (std::size_t offset = 0; offset < all.size(); offset += kWriteChunkBytes) {
    const auto piece = all.substr(offset, kWriteChunkBytes);
    upload->Consume({piece.data(), piece.size()});
  }
  return upload->Finish({});
}

std::vector<web::routing::Route> Routes(std::shared_ptr<const GameClientServices> services) {
  using web::contract::SaveRoute;
  using Request = platform::http::Request;
  using Handler = std::function<web::routing::HandlerResult()>;
  // The save routes get no unit of work from the table; each request opens
  // its own for the access checks, which read the database only as far as
  // they get.
  const auto checked = [services](Request& request,
                                  const Handler& handler) -> web::routing::HandlerResult {
    web::db::UnitOfWork uow(services->database);
    web::db::BannedPlayerRepository bans(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    web::db::UserRepository users(uow);
    web::db::SettingsRepository settings(uow);
    PlayerAccessService access(
        bans, whitelist, users, settings, [] { return 0; }, services->server,
        services->saveListing);
    if (auto refusal = CheckSaveAccess(request, access)) return refusal;
    return handler();
  };
  auto put = web::routing::MakeRoute<SaveRoute>(
      "PUT", "/{type}", [services, checked](Request& request, const SaveRoute& route) {
        return checked(request, [&]() -> web::routing::HandlerResult {
          web::db::UnitOfWork uow(services->database);
          web::db::BannedPlayerRepository bans(uow);
          return HandlePutSave(route.type, request, services->executableFolder, bans);
        });
      });
  put.streamsBody = platform::http::kMaxRequestBodyBytes;
  return {
      web::routing::MakeRoute<SaveRoute>(
          "GET", "/{type}",
          [services, checked](Request& request, const SaveRoute& route) {
            return checked(request, [&]() -> web::routing::HandlerResult {
              return HandleGetSave(route.type, request, services->executableFolder);
            });
          })
          .Waits(),
      std::move(put.Waits()),
  };
}

}  // namespace web::service::SaveEndpoints
