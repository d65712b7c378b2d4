/*
 * Names the temporary file an upload writes beside a save, and recognises such names later to
 * delete leftovers. TemporarySavePath and SavedName share one format, so a change to one without
 * the other leaves stale files unfound. RemoveStaleTemporarySaves sweeps the saves folder and then
 * its players folder, each with its own name test, and adds both results up in one Sweep.
 */
#include "web/service/SaveFolder.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto/Random.h"

namespace web::service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kPlayerSavePrefix = "player_";
constexpr std::string_view kPlayerSaveSuffix = ".sav";
constexpr std::size_t kPlayerGuidDigits = 32;

// Upper-case digits are refused, since TemporarySavePath writes lower case only.
bool IsLowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The save's own name when `fileName` is "." + name + "." + the random hex + ".tmp".
std::string_view SavedName(std::string_view fileName) {
  const std::size_t randomDigits = 2 * kTemporarySaveRandomBytes;
  // Two dots, 16 digits and ".tmp" make 22 characters. A name of 22 or fewer has no room for a
  // save's name, and refusing it here keeps the subtractions below from wrapping.
  const std::size_t frame = 1 + 1 + randomDigits + kTemporarySuffix.size();
  if (fileName.size() <= frame || fileName.front() != '.' || !fileName.ends_with(kTemporarySuffix))
    return {};
  const auto withoutSuffix = fileName.substr(0, fileName.size() - kTemporarySuffix.size());
  const auto random = withoutSuffix.substr(withoutSuffix.size() - randomDigits);
  if (!IsLowerHex(random, randomDigits)) return {};
  // For "world.sav" the name without its suffix has 27 characters: the digits start at 11, the dot
  // is at 10, and substr(1, 9) gives the save's name. The result is a view into `fileName` and
  // must not outlive it.
  const auto dot = withoutSuffix.size() - randomDigits - 1;
  if (withoutSuffix[dot] != '.') return {};
  return withoutSuffix.substr(1, dot - 1);
}

struct Sweep {
  std::size_t removed = 0;
  std::uintmax_t bytes = 0;
  std::size_t failed = 0;
};

void SweepFolder(const fs::path& folder, bool (*isTemporary)(std::string_view), Sweep& sweep,
                 const platform::logging::Logger& log) {
  std::error_code ec;
  // A folder that does not exist yet is skipped without a warning.
  if (!fs::is_directory(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code entryError;
    // A link or a folder of that name is nothing an upload wrote.
    if (!entry.is_regular_file(entryError) || entry.is_symlink(entryError)) continue;
    if (!isTemporary(entry.path().filename().string())) continue;
    // Read before the removal, as there is no size to ask for afterwards; a failed read gives -1,
    // which is left out of the sum.
    const auto size = entry.file_size(entryError);
    // A file that is already gone gives false without an error and counts as neither removed nor
    // failed.
    if (fs::remove(entry.path(), entryError)) {
      ++sweep.removed;
      if (size != static_cast<std::uintmax_t>(-1)) sweep.bytes += size;
    } else if (entryError) {
      ++sweep.failed;
    }
  }
  if (ec) {
    log.Warning("Could not look for temporary save files in {Folder}: {Reason}", folder.string(),
                ec.message());
  }
}

}  // namespace

fs::path TemporarySavePath(const fs::path& target) {
  std::string random;
  // Two digits per byte, so 5 becomes "05"; without the zero the name would be too short for
  // SavedName.
  for (auto b : platform::crypto::RandomBytes(kTemporarySaveRandomBytes))
    random += fmt::format("{:02x}", b);
  return target.parent_path() /
         fmt::format(".{}.{}{}", target.filename().string(), random, kTemporarySuffix);
}

bool IsTemporaryWorldSaveName(std::string_view fileName) {
  return SavedName(fileName) == kWorldSaveName;
}

bool IsTemporaryPlayerSaveName(std::string_view fileName) {
  const auto name = SavedName(fileName);
  if (!name.starts_with(kPlayerSavePrefix) || !name.ends_with(kPlayerSaveSuffix)) return false;
  // The prefix and suffix cannot overlap, so the length cannot wrap: 43 - 7 - 4 leaves 32 digits.
  const auto guid = name.substr(kPlayerSavePrefix.size(),
                                name.size() - kPlayerSavePrefix.size() - kPlayerSaveSuffix.size());
  return IsLowerHex(guid, kPlayerGuidDigits);
}

std::size_t RemoveStaleTemporarySaves(const fs::path& savesFolder,
                                      const platform::logging::Logger& log) {
  Sweep sweep;
  SweepFolder(savesFolder, IsTemporaryWorldSaveName, sweep, log);
  SweepFolder(savesFolder / kPlayersFolder, IsTemporaryPlayerSaveName, sweep, log);
  if (sweep.removed > 0) {
    log.Information(
        "Removed {Count} temporary files ({Bytes} bytes) of save uploads that never finished from "
        "{SavesFolder}",
        static_cast<std::int64_t>(sweep.removed), static_cast<std::int64_t>(sweep.bytes),
        savesFolder.string());
  }
  if (sweep.failed > 0) {
    log.Warning("Could not remove {Failed} temporary files of save uploads from {SavesFolder}",
                static_cast<std::int64_t>(sweep.failed), savesFolder.string());
  }
  return sweep.removed;
}

}  // namespace web::service
