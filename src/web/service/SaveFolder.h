#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/logging/Logger.h"

namespace web::service {

// The saves' places below the application folder.
inline constexpr std::string_view kSavesFolder = "saves";
inline constexpr std::string_view kPlayersFolder = "players";
inline constexpr std::string_view kWorldSaveName = "world.sav";

inline constexpr std::string_view kSaveFilesCategory = "Quorvin.Relay.Web.SaveEndpoints";
// The random part of a temporary save's name: 8 bytes as 16 hex digits.
inline constexpr std::size_t kTemporarySaveRandomBytes = 8;

// Where an upload writes the new content of `target` before it renames it
// over the save: ".<file name>.<16 hex digits>.tmp" beside it, a name that no
// save ever has.
std::filesystem::path TemporarySavePath(const std::filesystem::path& target);

// Whether `fileName` is a temporary file of an upload of one of the saves
// that live in its folder: of "world.sav" in "saves", of a player's save in
// "saves/players".
bool IsTemporaryWorldSaveName(std::string_view fileName);
bool IsTemporaryPlayerSaveName(std::string_view fileName);

// Removes the temporary files that uploads cut short by a crash or a kill
// left in `savesFolder` (the "saves" folder) and its "players" folder (no upload runs while the
// web service starts, so every such file is stale), nothing else; one
// Information line when there were any. Returns how many were removed.
std::size_t RemoveStaleTemporarySaves(const std::filesystem::path& savesFolder,
                                      const platform::logging::Logger& log);

}  // namespace web::service
