#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/Response.h"
#include "platform/logging/Logger.h"
#include "web/contract/GameRecords.h"
#include "web/routing/Route.h"

namespace web::service {

struct ModMetadata {
  std::string FolderName;
  std::string Md5Hash;
  web::contract::ModManifest Manifest;

  friend bool operator==(const ModMetadata&, const ModMetadata&) = default;
};

// MD5 of a file read in chunks, as 32 lower-case hex digits.
std::string ComputeMd5Async(const std::filesystem::path& file, std::stop_token cancel = {});

// Packs every mod folder under "mods" into ".archive-cache" once at start and
// serves the registry read-only afterwards, so requests need no lock.
class ModManager {
 public:
  // `baseFolder` is the application base folder holding "mods".
  explicit ModManager(std::filesystem::path baseFolder);

  // Throws on any failure other than a missing or unreadable manifest JSON,
  // which skips the folder with a log line.
  void RebuildModDownloadCacheAsync(std::stop_token cancel = {});

  // (Md5Hash, Manifest) in registration order.
  std::vector<std::pair<std::string, web::contract::ModManifest>> ModManifests() const;
  std::optional<std::filesystem::path> GetZipPathForMod(const std::string& uniqueId) const;

  const std::vector<ModMetadata>& Mods() const { return mods_; }
  std::filesystem::path CacheFolder() const;
  std::filesystem::path ModsFolder() const;

 private:
  void Register(const std::string& uniqueId, ModMetadata metadata);

  std::filesystem::path baseFolder_;
  std::vector<ModMetadata> mods_;
  std::unordered_map<std::string, std::size_t> byUniqueId_;
  platform::logging::Logger logger_{"Quorvin.Relay.Web.Mods.ModManager"};
};

namespace ModsEndpoints {
// GET "/api/mods/".
platform::http::Response HandleGetMods(const ModManager& modManager);
// GET "/api/mods/{modId}".
platform::http::Response HandleDownloadMod(const std::string& modId, const ModManager& modManager);
}  // namespace ModsEndpoints

struct GameClientServices;
// The "/api/mods" routes.
std::vector<web::routing::Route> ModsRoutes(std::shared_ptr<const GameClientServices> services);

}  // namespace web::service
