/*
 * Packs one folder tree into a ZIP file with libzip in two passes. A walk gathers and sorts the
 * names of regular files and empty sub-folders; then they are added to the open archive with date
 * and mode. File content is read and compressed when the archive is closed, so the sources must
 * stay in place until then. A failure or cancellation throws, and the pending archive is discarded
 * instead of written.
 */
#include "web/service/ModArchive.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace web::service {

namespace {

namespace fs = std::filesystem;

// Bounds the walk so a pathological tree cannot run the start forever.
constexpr std::size_t kMaxArchiveEntries = 100'000;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

[[noreturn]] void ThrowZip(zip_t* archive, const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, zip_strerror(archive)));
}

struct Entry {
  fs::path path;
  std::string name;
  bool directory;
};

void Collect(const fs::path& root, std::vector<Entry>& entries, const std::stop_token& cancel) {
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    bool empty = true;
    for (const auto& item : fs::directory_iterator(folder)) {
      if (cancel.stop_requested()) throw std::runtime_error("Mod archive creation was cancelled");
      empty = false;
      // The link itself is examined and not its target, so a symbolic link ends in the throwing
      // branch and cannot lead the walk into a loop.
      const auto status = item.symlink_status();
      const std::string name = item.path().lexically_relative(root).generic_string();
      if (fs::is_directory(status)) {
        pending.push_back(item.path());
      } else if (fs::is_regular_file(status)) {
        entries.push_back({item.path(), name, false});
      } else {
        throw UnarchivableFileError(
            fmt::format("Cannot archive {}: only regular files and folders can be packed",
                        item.path().string()));
      }
      if (entries.size() + pending.size() > kMaxArchiveEntries) {
        throw std::runtime_error(fmt::format("Mod folder {} has more than {} entries",
                                             root.string(), kMaxArchiveEntries));
      }
    }
    // File names already imply their parent folders, but an empty folder would be lost without its
    // own entry. The root has no relative name and gets none.
    if (empty && folder != root) {
      entries.push_back({folder, folder.lexically_relative(root).generic_string() + "/", true});
    }
  }
  // Directory iteration order is unspecified; sorting by name fixes the order of the entries.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

}  // namespace

void CreateModArchive(const fs::path& folder, const fs::path& zipPath, std::stop_token cancel) {
  std::vector<Entry> entries;
  Collect(folder, entries, cancel);

  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_error_t zipError;
    zip_error_init_with_code(&zipError, error);
    const std::string text = zip_error_strerror(&zipError);
    zip_error_fini(&zipError);
    throw std::runtime_error(fmt::format("Cannot create {}: {}", zipPath.string(), text));
  }
  zip_t* za = archive.get();
  for (const auto& entry : entries) {
    if (cancel.stop_requested()) throw std::runtime_error("Mod archive creation was cancelled");
    struct stat info {};
    if (::lstat(entry.path.c_str(), &info) != 0) {
      throw std::runtime_error(fmt::format("Cannot read {}", entry.path.string()));
    }
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(za, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) ThrowZip(za, "Cannot add folder " + entry.name);
    } else {
      // Checked again because the file may have been replaced since the walk.
      if (!S_ISREG(info.st_mode)) {
        throw UnarchivableFileError(
            fmt::format("Cannot archive {}: only regular files and folders can be packed",
                        entry.path.string()));
      }
      zip_source_t* source = zip_source_file(za, entry.path.c_str(), 0, -1);
      if (source == nullptr) ThrowZip(za, "Cannot read " + entry.path.string());
      // On success the archive owns the source; on failure it still belongs to this code, hence
      // the free below.
      index = zip_file_add(za, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(source);
        ThrowZip(za, "Cannot add " + entry.name);
      }
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
        ThrowZip(za, "Cannot compress " + entry.name);
      }
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_file_set_mtime(za, at, info.st_mtime, 0) != 0)
      ThrowZip(za, "Cannot date " + entry.name);
    // The Unix mode goes in the upper 16 bits: a regular file with 0644 has mode 0x81A4 and is
    // stored as 0x81A40000.
    const auto mode = static_cast<zip_uint32_t>(info.st_mode & 0xFFFF);
    if (zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      ThrowZip(za, "Cannot set attributes of " + entry.name);
    }
  }
  if (zip_close(za) != 0) ThrowZip(za, "Cannot write " + zipPath.string());
  // A successful zip_close has freed the handle, so the deleter must not see it. After a failed
  // close the handle is still owned here and gets discarded.
  archive.release();
}

}  // namespace web::service
