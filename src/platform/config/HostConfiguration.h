#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/Configuration.h"
#include "platform/config/Sources.h"

namespace platform::config {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kEnvironmentPrefix = "RELAY_";
inline constexpr std::string_view kAppSettingsFileName = "appsettings.json";
// Key of the hosting environment's name in the host configuration; set with
// "--Environment=Development", "RELAY_ENVIRONMENT" or in config.json.
inline constexpr std::string_view kEnvironmentKey = "Environment";
inline constexpr std::string_view kDefaultEnvironmentName = "Production";

// What the standard source order reads; tests pass their own.
struct HostInputs {
  std::filesystem::path executableDirectory;  // holds config.json
  std::filesystem::path contentRoot;          // holds appsettings*.json
  EnvironmentMap environment;
  std::vector<std::string> args;  // without the program name
};

// The inputs of the running process: the executable's folder, the working
// directory, the real environment and argv[1..].
HostInputs ProcessHostInputs(int argc, const char* const* argv);

// Host stage, lowest precedence first: the command line (the runtime's own
// host settings), config.json beside the executable (required), RELAY_*
// variables.
ConfigurationBuilder HostSources(const HostInputs& inputs);

// Application stage appended after the host sources: appsettings.json and
// appsettings.{environment}.json (optional), every environment variable
// without prefix, then the command line.
void AddApplicationSources(ConfigurationBuilder& builder, const HostInputs& inputs,
                           std::string_view environmentName);

struct HostConfiguration {
  Configuration configuration;  // the application configuration
  std::string environmentName;
};

// Builds the host stage, takes the environment name from it ("Production"
// when unset), then builds the application configuration over all sources.
HostConfiguration BuildHostConfiguration(const HostInputs& inputs);

// The folder of the running executable (from /proc/self/exe).
std::filesystem::path ExecutableDirectory();

}  // namespace platform::config
