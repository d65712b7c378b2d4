/*
 * Loads the server's GUID from a small file, or creates the file with a new GUID when none can be
 * read from it. The constructor does all the work: it makes the data folder, tries the stored
 * text, and only then writes a replacement. The file helpers report failures by throwing, and one
 * handler turns these into a GUID that is not stored.
 */
#include "relay/masterserver/SelfHostedServerIdentity.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace relay::masterserver {
namespace {

// The identity file is a GUID; anything much larger is not one and is not read whole.
constexpr std::uintmax_t kMaxIdentityFileBytes = 4096;

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + " for reading");
  std::string text;
  char buffer[512];
  // The last, short block makes read fail, but gcount still reports its bytes, so they are
  // appended before the loop ends.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Returns more than the limit on purpose, at most 4608 bytes, so that ParseIdentity refuses
    // the text by its size.
    if (text.size() > kMaxIdentityFileBytes) return text;
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text;
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the check, since a failed write may only show once the buffered bytes go out.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<platform::io::Guid> ParseIdentity(std::string text) {
  if (text.size() > kMaxIdentityFileBytes) return std::nullopt;
  // Skips a UTF-8 byte order mark, which an editor may have put in front of the GUID.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return platform::io::Guid::TryParse(text);
}

}  // namespace

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

SelfHostedServerIdentity::SelfHostedServerIdentity(platform::logging::Logger logger)
    : SelfHostedServerIdentity(std::move(logger), ExecutableFolder()) {}

SelfHostedServerIdentity::SelfHostedServerIdentity(platform::logging::Logger logger,
                                                   const std::filesystem::path& baseFolder) {
  const auto dataFolder = baseFolder / kDataFolder;
  // Not guarded: a server that cannot even have its data folder stops at start-up.
  std::filesystem::create_directories(dataFolder);
  const auto path = dataFolder / kFileName;
  try {
    if (std::filesystem::is_regular_file(path)) {
      // Text that is too long or does not parse falls through, and the file is overwritten with a
      // new GUID.
      if (auto parsed = ParseIdentity(ReadWholeFile(path))) {
        serverUuid_ = *parsed;
        return;
      }
    }
    const auto fresh = platform::io::Guid::NewGuid();
    WriteWholeFile(path, fresh.ToString());
    serverUuid_ = fresh;
  } catch (const std::exception& e) {
    // A failed read ends here as well, before any write, so an existing file that cannot be opened
    // is left as it was.
    serverUuid_ = platform::io::Guid::NewGuid();
    logger.Warning(e,
                   "Could not persist the self-hosted server uuid at {Path}; using ephemeral uuid "
                   "{ServerUuid} for this run.",
                   path.string(), serverUuid_.ToString());
  }
}

}  // namespace relay::masterserver
