#pragma once

#include <filesystem>
#include <stdexcept>
#include <stop_token>

namespace web::service {

// A mod folder holds something that is not a plain file or folder (a
// symbolic link, socket, device or pipe); such a mod is never packed.
class UnarchivableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a ZIP archive of `folder`'s content to `zipPath`: entries named
// relative to the folder with "/", deflate at the default level, the files'
// modification times and Unix modes, empty sub-folders as "name/" entries.
void CreateModArchive(const std::filesystem::path& folder, const std::filesystem::path& zipPath,
                      std::stop_token cancel);

}  // namespace web::service
