#pragma once

// Records of the game-client routes: connect answers, save-file selector, the
// mod list and the mod manifest operators put into each mod folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/Guid.h"

namespace web::contract {

enum class PlayerAccessDenialReason : std::int32_t {
  NotWhitelisted = 0,
  Banned = 1,
  ServerFull = 2,
  PasswordRequired = 3,
  WrongPassword = 4,
};

namespace SaveEndpoints {
// The route value "type" of the save routes.
enum class FileType : std::int32_t {
  WorldSave = 0,
  PlayerSave = 1,
};
}  // namespace SaveEndpoints

struct GameConnectResponse {
  platform::io::Guid Ticket;
  friend bool operator==(const GameConnectResponse&, const GameConnectResponse&) = default;
};

// Declared in lower case, so "reason" under both settings.
struct GameConnectForbiddenResponse {
  std::optional<PlayerAccessDenialReason> reason;
  friend bool operator==(const GameConnectForbiddenResponse&,
                         const GameConnectForbiddenResponse&) = default;
};

// Read from "manifest.json". Members the file leaves out stay absent (the mod
// manager decides what a missing UniqueId means); Dependencies starts empty.
struct ModManifest {
  struct ModDependency {
    std::optional<std::string> UniqueId;
    std::optional<std::string> MinimumVersion;
    friend bool operator==(const ModDependency&, const ModDependency&) = default;
  };

  std::optional<std::string> UniqueId;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Author;
  std::optional<std::string> Link;
  std::optional<std::string> Description;
  // No value only when the file says "Dependencies": null.
  std::optional<std::vector<ModDependency>> Dependencies = std::vector<ModDependency>{};

  friend bool operator==(const ModManifest&, const ModManifest&) = default;
};

// A manifest with its archive's MD5 (32 lower-case hex digits), written first.
struct HashedManifest : ModManifest {
  std::string Md5Hash;

  HashedManifest() = default;
  HashedManifest(std::string md5Hash, ModManifest manifest)
      : ModManifest(std::move(manifest)), Md5Hash(std::move(md5Hash)) {}
  friend bool operator==(const HashedManifest&, const HashedManifest&) = default;
};

// The version of the mod loader the mod list names.
inline constexpr std::string_view kLoaderVersion = "0.7.513.1233";

struct ModInfo {
  std::string LoaderVersion;
  std::vector<HashedManifest> Mods;
  friend bool operator==(const ModInfo&, const ModInfo&) = default;
};

}  // namespace web::contract
