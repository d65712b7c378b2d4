/*
 * Builds a registry of mods from disk and answers the HTTP requests that list and download them.
 * The rebuild empties the registry and the cache folder, then takes the mod folders one by one:
 * check, parse the manifest, pack, hash, register. The list request reads hashes and manifests
 * from memory, while a download maps the id to a folder name and streams that folder's archive.
 * The registry has no lock, so the rebuild must be finished before requests are served.
 */
#include "web/service/ModManager.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/crypto/Hash.h"
#include "web/contract/Contract.h"
#include "web/contract/RouteRecords.h"
#include "web/service/FileResults.h"
#include "web/service/ModArchive.h"
#include "web/service/WebApiServices.h"

namespace web::service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModsFolder = "mods";
constexpr std::string_view kCacheFolder = ".archive-cache";
constexpr std::string_view kManifestFile = "manifest.json";
// Hashing holds one buffer of this size, so memory use does not grow with the archive.
constexpr std::size_t kHashChunkBytes = 64 * 1024;
// Manifests are small descriptions; a huge one is an operator mistake.
constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

std::string ReadManifestText(const fs::path& file) {
  // The size is checked first because the whole file is then loaded into one string.
  if (fs::file_size(file) > kMaxManifestBytes) {
    throw std::runtime_error(
        fmt::format("{} is larger than {} bytes", file.string(), kMaxManifestBytes));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  // A leading UTF-8 byte order mark is dropped so that the JSON parser starts at the text itself.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// A folder name taken from the listing is one component; anything that could
// step out of "mods" or ".archive-cache" is refused before it is joined.
bool IsSafeFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// Two digits per byte with a leading zero kept: 0x0A becomes "0a", so a 16-byte MD5 digest gives
// 32 characters.
std::string Hex(const platform::crypto::Bytes& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string ComputeMd5Async(const fs::path& file, std::stop_token cancel) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + file.string());
  platform::crypto::Hasher hasher(platform::crypto::HashAlgorithm::Md5);
  std::vector<char> buffer(kHashChunkBytes);
  // The last read usually comes up short and sets the fail state, yet gcount still tells how much
  // arrived. A file of 100,000 bytes is hashed as 65,536 and then 34,464; an empty file adds
  // nothing and yields the digest of no data.
  while (in) {
    if (cancel.stop_requested()) throw std::runtime_error("Hashing was cancelled");
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) {
      hasher.Update(
          {reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got)});
    }
  }
  // Reaching the end also stops the loop; bad() singles out a real read error, which must not pass
  // as a digest of a truncated file.
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  return Hex(hasher.Finish());
}

ModManager::ModManager(fs::path baseFolder) : baseFolder_(std::move(baseFolder)) {}

// The cache lies beside "mods" and not inside it, so the scan does not meet its own output.
fs::path ModManager::CacheFolder() const { return baseFolder_ / kCacheFolder; }
fs::path ModManager::ModsFolder() const { return baseFolder_ / kModsFolder; }

void ModManager::RebuildModDownloadCacheAsync(std::stop_token cancel) {
  mods_.clear();
  byUniqueId_.clear();
  const fs::path cache = CacheFolder();
  // Starting from an empty cache removes archives of mods that are gone from "mods" since the last
  // run.
  fs::remove_all(cache);
  fs::create_directories(cache);
  const fs::path mods = ModsFolder();
  // Without a "mods" folder the registry stays empty and the cache folder exists; this is not an
  // error.
  if (!fs::is_directory(mods)) return;

  for (const auto& item : fs::directory_iterator(mods)) {
    if (cancel.stop_requested()) throw std::runtime_error("Mod cache rebuild was cancelled");
    const auto status = item.symlink_status();
    if (fs::is_symlink(status)) {
      // A linked mod folder would pack whatever it points at, inside "mods" or not.
      std::error_code ignored;
      // This status call follows the link. The error_code form keeps a dangling link from
      // throwing, so it is skipped below like a link to a file.
      if (fs::is_directory(item.status(ignored))) {
        throw UnarchivableFileError(
            fmt::format("Cannot archive {}: only regular files and folders can be packed",
                        item.path().string()));
      }
      continue;
    }
    if (!fs::is_directory(status)) continue;
    const std::string folderName = item.path().filename().string();
    const std::string modDir = item.path().string();
    if (!IsSafeFolderName(folderName)) {
      throw std::runtime_error(fmt::format("Mod folder name {} cannot be used", modDir));
    }
    const fs::path manifestPath = item.path() / kManifestFile;
    // The manifest's own status is read without following links, so a dangling link counts as
    // present and is refused below instead of being logged as missing.
    if (!fs::exists(fs::symlink_status(manifestPath))) {
      logger_.Warning("{ModDir} does not contain a {ManifestFile}", modDir, kManifestFile);
      continue;
    }
    if (!fs::is_regular_file(fs::symlink_status(manifestPath))) {
      throw UnarchivableFileError(
          fmt::format("Cannot archive {}: only regular files and folders can be packed",
                      manifestPath.string()));
    }
    const std::string text = ReadManifestText(manifestPath);
    auto read =
        web::contract::Read<web::contract::ModManifest>(text, web::contract::Settings::Context);
    // Two cases end here: text that does not parse, and the literal null, which parses but holds
    // no value. The exception object is built for the log and not thrown, so the scan goes on with
    // the next folder.
    if (!read.Ok() || !read.value) {
      const std::runtime_error failure(
          read.Ok() ? std::string("The manifest is the JSON literal null")
                    : fmt::format("Invalid manifest: {}", read.failure->ToString()));
      logger_.Error(failure, "Failed to parse manifest.json in {ModDir}", modDir);
      continue;
    }
    web::contract::ModManifest manifest = std::move(*read.value);
    const fs::path zipPath = cache / (folderName + ".zip");
    const std::string modName = manifest.Name.value_or("");
    logger_.Information("Creating ZIP archive for mod {ModName} at {ZipPath}", modName,
                        zipPath.string());
    // Packing must come before hashing, because the published MD5 is that of the finished ZIP
    // file.
    CreateModArchive(item.path(), zipPath, cancel);
    std::string md5 = ComputeMd5Async(zipPath, cancel);
    // Unlike a manifest that cannot be parsed, one without an id ends the whole rebuild.
    if (!manifest.UniqueId) {
      throw std::invalid_argument(fmt::format("The manifest in {} has no UniqueId", modDir));
    }
    // The id and version are copied out because the manifest is moved into the registry on the way
    // to Register, and the log line after it still needs the version.
    const std::string uniqueId = *manifest.UniqueId;
    const std::string version = manifest.Version.value_or("");
    Register(uniqueId, ModMetadata{folderName, md5, std::move(manifest)});
    logger_.Information("Loaded mod: {ModName} v{ModVersion} from {ModDir} (#{Hash})", modName,
                        version, modDir, md5);
  }
}

void ModManager::Register(const std::string& uniqueId, ModMetadata metadata) {
  // The check comes before either container changes, so a duplicate id leaves the first mod
  // registered as it was.
  if (byUniqueId_.contains(uniqueId)) {
    throw std::invalid_argument("Duplicate key found in BiMap (Parameter 't1')");
  }
  // The index is the size before the push: with two mods stored, the third gets 2. Entries must
  // not be removed or reordered on their own, or the stored indexes would point at other mods.
  byUniqueId_.emplace(uniqueId, mods_.size());
  mods_.push_back(std::move(metadata));
}

std::vector<std::pair<std::string, web::contract::ModManifest>> ModManager::ModManifests() const {
  std::vector<std::pair<std::string, web::contract::ModManifest>> out;
  out.reserve(mods_.size());
  for (const auto& mod : mods_) out.emplace_back(mod.Md5Hash, mod.Manifest);
  return out;
}

// The requested id serves as a lookup key and does not enter the path, which is built from the
// folder name checked during the rebuild. An unknown id is a warning; a registered mod whose
// archive has vanished is an error.
std::optional<fs::path> ModManager::GetZipPathForMod(const std::string& uniqueId) const {
  const auto found = byUniqueId_.find(uniqueId);
  if (found == byUniqueId_.end()) {
    logger_.Warning("Requested ZIP path for unknown mod with UniqueId: {UniqueId}", uniqueId);
    return std::nullopt;
  }
  const ModMetadata& mod = mods_[found->second];
  const fs::path zipPath = CacheFolder() / (mod.FolderName + ".zip");
  if (!fs::is_regular_file(zipPath)) {
    logger_.Error("ZIP file for mod {ModName} not found at expected path: {ZipPath}",
                  mod.Manifest.Name.value_or(""), zipPath.string());
    return std::nullopt;
  }
  return zipPath;
}

namespace ModsEndpoints {

platform::http::Response HandleGetMods(const ModManager& modManager) {
  web::contract::ModInfo info;
  info.LoaderVersion = std::string(web::contract::kLoaderVersion);
  for (auto& [hash, manifest] : modManager.ModManifests()) {
    info.Mods.emplace_back(hash, manifest);
  }
  return platform::http::Response::Json(
      200, web::contract::Write(info, web::contract::Settings::WebApi));
}

platform::http::Response HandleDownloadMod(const std::string& modId, const ModManager& modManager) {
  const auto path = modManager.GetZipPathForMod(modId);
  if (!path) return platform::http::Response::Status(404);
  // Sent from disk chunk by chunk: a client that does not read holds one
  // chunk of memory, not the archive.
  auto file = platform::http::FileBody::Open(*path);
  // The file can still disappear between the lookup and the open, which gives the same 404 as an
  // unknown mod.
  if (!file) return platform::http::Response::Status(404);
  return FileResult(std::move(file), "application/zip", path->filename().string());
}

}  // namespace ModsEndpoints

std::vector<web::routing::Route> ModsRoutes(std::shared_ptr<const GameClientServices> services) {
  using web::routing::MakeRoute;
  using Request = platform::http::Request;
  // The handlers capture the shared pointer by value, so the services live as long as the routes
  // do.
  const auto& s = services;
  return {
      MakeRoute("GET", "/", [s](Request&) { return ModsEndpoints::HandleGetMods(*s->mods); }),
      MakeRoute<web::contract::ModRoute>("GET", "/{modId}",
                                         [s](Request&, const web::contract::ModRoute& route) {
                                           return ModsEndpoints::HandleDownloadMod(route.modId,
                                                                                   *s->mods);
                                         }),
  };
}

}  // namespace web::service
