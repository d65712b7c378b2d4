#pragma once

#include <filesystem>

#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"

namespace relay::masterserver {

// The GUID by which the master server tells this server apart from others, kept across
// restarts in "data/serverlist-uuid" beside the executable. Loaded or created once in the
// constructor; read-only afterwards, so any thread may read it without a lock.
class SelfHostedServerIdentity {
 public:
  static constexpr const char* kDataFolder = "data";
  static constexpr const char* kFileName = "serverlist-uuid";

  // Uses the executable's folder.
  explicit SelfHostedServerIdentity(platform::logging::Logger logger);
  // `baseFolder` stands for the executable's folder. Throws when the data folder cannot be
  // created; every later problem falls back to an identity for this run only.
  SelfHostedServerIdentity(platform::logging::Logger logger,
                           const std::filesystem::path& baseFolder);

  const platform::io::Guid& ServerUuid() const { return serverUuid_; }

 private:
  platform::io::Guid serverUuid_;
};

// The folder holding the running executable.
std::filesystem::path ExecutableFolder();

}  // namespace relay::masterserver
