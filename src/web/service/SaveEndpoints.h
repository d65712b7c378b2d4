#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/io/Guid.h"
#include "web/contract/GameRecords.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/routing/Route.h"
#include "web/service/PlayerAccessService.h"

namespace web::service {
struct GameClientServices;
class SaveFlusher;  // SaveFlusher.h
}  // namespace web::service

namespace web::service::SaveEndpoints {

using FileType = web::contract::SaveEndpoints::FileType;

// "player_" + 32 lower-case hex digits + ".sav".
std::string GetPlayerSaveFileName(const platform::io::Guid& userGuid);
// At least 4 bytes beginning with the ZIP local-file-header signature.
bool IsZipArchive(std::span<const std::uint8_t> bytes);
bool IsZipArchive(std::string_view bytes);

// The connect step's access checks, applied to both save verbs before the
// file is touched: 401 with no body when the ticket's subject is not a GUID;
// 403 with the reason when the player is banned, lacks the server password
// (header "X-Server-Password") or is kept out by the whitelist. None when the
// caller may go on. `access` is asked without the capacity check: a player
// already in the game is not "full".
std::optional<platform::http::Response> CheckSaveAccess(platform::http::Request& context,
                                                        IPlayerAccessService& access);

// GET "/api/save/{type}". `baseFolder` is the application base folder.
platform::http::Response HandleGetSave(FileType type, platform::http::Request& context,
                                       const std::filesystem::path& baseFolder);

// PUT "/api/save/{type}". The body replaces the save whole: it is written to a
// temporary file beside the save, flushed and renamed over it, so a failed or
// overlapping upload never leaves a mixed file. A banned caller gets 403. A
// body still to be read is answered with the consumer that writes it as it
// arrives (Response::AwaitBody); one already in memory is written at once.
// The flushes and the rename are `flusher`'s: the answer comes later
// (Response::Later), when they end or their bound passes, and 503
// "Server.Busy" when the flusher has all the uploads it takes.
platform::http::Response HandlePutSave(FileType type, platform::http::Request& context,
                                       const std::filesystem::path& baseFolder,
                                       web::db::IBannedPlayerRepository& bans,
                                       std::shared_ptr<SaveFlusher> flusher);

// The "/api/save" routes.
std::vector<web::routing::Route> Routes(std::shared_ptr<const GameClientServices> services);

}  // namespace web::service::SaveEndpoints
