/*
 * Runs ModManager against a real folder of mods on disk and checks the zips it leaves in its cache
 * folder, then the list and download responses ModsEndpoints builds from that manager. Files are
 * put below the base folder first and RebuildModDownloadCacheAsync is called afterwards, because
 * the mod list, the zips and both endpoints are read from what that rebuild produced. The external
 * unzip and md5sum tools judge the archives, so the packing code is not checked against itself.
 * Other tests cover rebuilds that must throw: two mods with one id, and links or sockets among the
 * files.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "GameApiTestSupport.h"
#include "platform/logging/CaptureSink.h"
#include "support/TestFiles.h"
#include "web/service/ModArchive.h"
#include "web/service/ModManager.h"

namespace web::service {
namespace {

// A response's body, also when it is a file sent from disk.
std::string BodyOf(const platform::http::Response& response) {
  if (!response.file) return response.body;
  std::string bytes(response.file->Size(), '\0');
  // Cut to the count ReadAt reports, so a short read gives a shorter body and not trailing NUL
  // bytes.
  bytes.resize(response.file->ReadAt(0, {bytes.data(), bytes.size()}));
  return bytes;
}

namespace fs = std::filesystem;

using test_support::Shell;
using test_support::WriteFile;

// The values go into the JSON unescaped, so neither may hold a quote or a backslash.
std::string Manifest(const std::string& id, const std::string& name) {
  return "{\"uniqueid\":\"" + id + "\",\"Name\":\"" + name +
         "\",\"Version\":\"1.0\",\"Author\":\"a\"}";
}

class ModsTest : public ::testing::Test {
 protected:
  // Declared before the manager, which takes its path while being constructed.
  testing::BaseFolder base;
  ModManager manager{base.Path()};
  fs::path Mods() { return base.Path() / "mods"; }
};

TEST_F(ModsTest, NoModsFolderGivesAnEmptyCacheAndList) {
  // A leftover zip planted before the rebuild: the emptiness check below shows that old archives
  // are cleared even without a mods folder.
  WriteFile(base.Path() / ".archive-cache" / "stale.zip", "x");
  manager.RebuildModDownloadCacheAsync();
  EXPECT_TRUE(fs::is_directory(manager.CacheFolder()));
  EXPECT_TRUE(fs::is_empty(manager.CacheFolder()));
  const auto list = ModsEndpoints::HandleGetMods(manager);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"loaderVersion\":\"0.7.513.1233\",\"mods\":[]}");
}

TEST_F(ModsTest, ArchivesPassUnzipAndHashMatchesMd5sum) {
  WriteFile(Mods() / "alpha" / "manifest.json", Manifest("Alpha.Mod", "Alpha"));
  WriteFile(Mods() / "alpha" / "data" / "deep" / "file.txt", std::string(5000, 'q'));
  WriteFile(Mods() / "alpha" / ".hidden", "h");
  fs::create_directories(Mods() / "alpha" / "empty");
  // This id differs from "Alpha.Mod" only in case, yet both mods are kept: ids compare
  // case-sensitively, as the 404 for "ALPHA.MOD" shows too.
  WriteFile(Mods() / "only" / "manifest.json", Manifest("alpha.mod", "Only"));
  // None of these three becomes a mod: no manifest, a manifest that is JSON null, and a file lying
  // directly in mods. That leaves two.
  WriteFile(Mods() / "nomanifest" / "x.txt", "x");
  WriteFile(Mods() / "nullmod" / "manifest.json", "null");
  WriteFile(Mods() / "loose.txt", "ignored");
  platform::logging::ScopedCapture capture;
  manager.RebuildModDownloadCacheAsync();

  ASSERT_EQ(manager.Mods().size(), 2u);
  EXPECT_TRUE(capture->Contains("{ModDir} does not contain a {ManifestFile}"));
  EXPECT_TRUE(capture->Contains("Failed to parse manifest.json in {ModDir}"));
  for (const auto& mod : manager.Mods()) {
    const auto zip = manager.CacheFolder() / (mod.FolderName + ".zip");
    EXPECT_NE(Shell("unzip -t '" + zip.string() + "'").find("No errors detected"),
              std::string::npos);
    // md5sum prints 32 lowercase hex digits before the file name, so Md5Hash must be lowercase as
    // well.
    EXPECT_EQ(Shell("md5sum '" + zip.string() + "'").substr(0, 32), mod.Md5Hash);
  }
  const auto alphaZip = manager.CacheFolder() / "alpha.zip";
  const auto listing = Shell("unzip -Z1 '" + alphaZip.string() + "' | sort");
  // An empty folder gets an entry of its own, while data/ and data/deep/ get none because their
  // file's path implies them.
  EXPECT_EQ(listing, ".hidden\ndata/deep/file.txt\nempty/\nmanifest.json\n");
  EXPECT_EQ(Shell("unzip -Z1 '" + (manager.CacheFolder() / "only.zip").string() + "'"),
            "manifest.json\n");

  const auto download = ModsEndpoints::HandleDownloadMod("Alpha.Mod", manager);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(download.headers.Get("Content-Disposition"), "attachment; filename=\"alpha.zip\"");
  EXPECT_EQ(BodyOf(download).size(), fs::file_size(alphaZip));
  EXPECT_EQ(ModsEndpoints::HandleDownloadMod("ALPHA.MOD", manager).status, 404);
  EXPECT_TRUE(capture->Contains("Requested ZIP path for unknown mod with UniqueId: {UniqueId}"));

  const auto list = ModsEndpoints::HandleGetMods(manager).body;
  EXPECT_NE(list.find("\"md5Hash\":\"" + manager.Mods()[0].Md5Hash + "\""), std::string::npos);
  EXPECT_NE(list.find("\"dependencies\":[]"), std::string::npos);

  // The mod is still known to the manager, so this 404 comes from the missing file and logs a
  // different template than an unknown id.
  fs::remove(alphaZip);
  EXPECT_EQ(ModsEndpoints::HandleDownloadMod("Alpha.Mod", manager).status, 404);
  EXPECT_TRUE(
      capture->Contains("ZIP file for mod {ModName} not found at expected path: {ZipPath}"));
}

TEST_F(ModsTest, DuplicateUniqueIdFailsTheRebuild) {
  WriteFile(Mods() / "a" / "manifest.json", Manifest("Same", "A"));
  WriteFile(Mods() / "b" / "manifest.json", Manifest("Same", "B"));
  EXPECT_THROW(manager.RebuildModDownloadCacheAsync(), std::invalid_argument);
}

TEST_F(ModsTest, SymlinksAndSocketsAreNeverPacked) {
  WriteFile(base.Path() / "secret.txt", "secret");
  WriteFile(Mods() / "evil" / "manifest.json", Manifest("Evil", "Evil"));
  fs::create_symlink(base.Path() / "secret.txt", Mods() / "evil" / "link.txt");
  EXPECT_THROW(manager.RebuildModDownloadCacheAsync(), UnarchivableFileError);
  fs::remove(Mods() / "evil" / "link.txt");

  // Here the mod folder itself is the link, so the refusal must cover the entries of mods and not
  // just the files inside them.
  fs::create_directory_symlink(base.Path(), Mods() / "outside");
  EXPECT_THROW(manager.RebuildModDownloadCacheAsync(), UnarchivableFileError);
  fs::remove(Mods() / "outside");

  // bind creates the socket's file in the mod folder, and that file outlives close, so it is
  // removed by hand.
  const auto socketPath = Mods() / "evil" / "s";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_THROW(manager.RebuildModDownloadCacheAsync(), UnarchivableFileError);
  ::close(fd);
  fs::remove(socketPath);

  // With the offending entries gone the same manager rebuilds normally: the three failed attempts
  // left nothing behind that blocks it.
  manager.RebuildModDownloadCacheAsync();
  EXPECT_EQ(manager.Mods().size(), 1u);
  EXPECT_FALSE(fs::exists(manager.CacheFolder() / "outside.zip"));
}

}  // namespace
}  // namespace web::service
