#include "web/service/SaveEndpoints.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/http/BodyConsumer.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/IntervalGate.h"
#include "platform/http/LaterResponse.h"
#include "web/contract/Contract.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/routing/WriteFailure.h"
#include "web/service/FileReplacement.h"
#include "web/service/FileResults.h"
#include "web/service/GameEndpoints.h"
#include "web/service/SaveFlusher.h"
#include "web/service/SaveFolder.h"
#include "web/service/WebApiServices.h"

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

// A save's writes fail alike while the disk does, and any player can upload: one line of each
// kind per interval.
web::routing::WriteFailureLog& SaveWriteFailures() {
  static web::routing::WriteFailureLog log;
  return log;
}

// One save upload: each piece of the body is written as it arrives, then
// the save is replaced as a whole by the flusher, which answers once its
// flushes end or their bound passes. Once a write fails at the disk the rest
// of the body is read and dropped, and the answer says what became of the
// save: the old one whole, or the new one in force but not confirmed.
class SaveUpload final : public platform::http::IBodyConsumer {
 public:
  SaveUpload(const fs::path& folder, const std::string& name,
             const platform::http::Request& request, std::shared_ptr<SaveFlusher> flusher)
      : aborted_(request.aborted),
        method_(request.method),
        path_(request.path),
        flusher_(std::move(flusher)) {
    try {
      fs::create_directories(folder);
      file_ = std::make_unique<FileReplacement>(folder / name);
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
    if (!file_) {
      Report(*failure_, reason_);
      return web::routing::WriteFailureAnswer(*failure_);
    }
    auto later = std::make_shared<platform::http::LaterResponse>();
    auto giver = std::make_shared<platform::http::LaterAnswer>(later);
    const bool taken = flusher_->Submit(
        std::move(file_), aborted_,
        [giver, method = method_, path = path_](const SaveFlusher::Outcome& outcome) {
          giver->Give(AnswerOf(outcome, method, path));
        });
    if (!taken) return Busy();
    return platform::http::Response::Later(std::move(later));
  }

 private:
  using Kind = SaveFlusher::Outcome::Kind;

  // Nothing of the new save is in place: the temporary file goes at once.
  void Refused(const std::system_error& e) {
    file_.reset();
    failure_ = web::routing::ClassifyFileWriteFailure(e.code().value());
    reason_ = e.what();
  }
  void Report(const web::routing::WriteFailure& failure, const std::string& reason) const {
    Report(failure, reason, method_, path_);
  }
  static void Report(const web::routing::WriteFailure& failure, const std::string& reason,
                     const std::string& method, const std::string& path) {
    static const platform::logging::Logger log{std::string(kSaveFilesCategory)};
    SaveWriteFailures().Report(log, method, path, failure, reason);
  }
  static platform::http::Response AnswerOf(const SaveFlusher::Outcome& outcome,
                                           const std::string& method, const std::string& path) {
    switch (outcome.kind) {
      case Kind::Stored:
        return platform::http::Response::Status(204);
      case Kind::Aborted:
        // Nobody reads it: the connection is gone.
        return platform::http::Response::Status(500);
      case Kind::NotConfirmed:
        Report(web::routing::NotDurableFailure(), outcome.reason, method, path);
        return web::routing::WriteFailureAnswer(web::routing::NotDurableFailure());
      case Kind::Refused:
        break;
    }
    const auto failure = web::routing::ClassifyFileWriteFailure(outcome.systemErrno);
    Report(failure, outcome.reason, method, path);
    return web::routing::WriteFailureAnswer(failure);
  }
  // As many uploads wait for the disk as the flusher takes: nothing stored, try again.
  static platform::http::Response Busy() {
    static platform::http::IntervalGate gate{platform::http::kBusyLogInterval};
    static const platform::logging::Logger log{std::string(kSaveFilesCategory)};
    if (const auto held = gate.Take()) {
      log.Warning(
          "Refused a save upload: {Pending} uploads wait for the disk ({Refused} more refused "
          "since the last report)",
          SaveFlusher::kMaxPending, *held);
    }
    auto response = platform::http::Response::Json(
        503, web::contract::Write(web::contract::Error(web::contract::ErrorCodes::ServerBusy),
                                  web::contract::Settings::Context));
    response.headers.Set("Retry-After", std::to_string(platform::http::kBusyRetryAfter.count()));
    return response;
  }

  std::unique_ptr<FileReplacement> file_;
  std::stop_token aborted_;
  std::string method_;
  std::string path_;
  std::shared_ptr<SaveFlusher> flusher_;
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
                                       web::db::IBannedPlayerRepository& bans,
                                       std::shared_ptr<SaveFlusher> flusher) {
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
  auto upload = std::make_shared<SaveUpload>(folder, name, context, std::move(flusher));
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
          return HandlePutSave(route.type, request, services->executableFolder, bans,
                               services->saveFlusher);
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
