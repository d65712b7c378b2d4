/*
 * Gathers what the process was started with and builds its configuration in two passes. The first
 * pass runs over the host sources alone to learn the environment name, which then decides the name
 * of one application file. The application sources are appended to the same builder, so the second
 * pass loads the host sources again beneath them.
 */
#include "platform/config/HostConfiguration.h"

#include <fmt/format.h>

namespace platform::config {

HostInputs ProcessHostInputs(int argc, const char* const* argv) {
  HostInputs inputs;
  inputs.executableDirectory = ExecutableDirectory();
  std::error_code ec;
  inputs.contentRoot = std::filesystem::current_path(ec);
  // The failed call leaves an empty path; "." keeps the application files relative to the working
  // directory.
  if (ec) inputs.contentRoot = ".";
  inputs.environment = CurrentEnvironment();
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  return inputs;
}

ConfigurationBuilder HostSources(const HostInputs& inputs) {
  ConfigurationBuilder builder;
  // As the lowest host source, "--Environment=Development" loses here to
  // RELAY_ENVIRONMENT=Staging.
  builder.Emplace<CommandLineSource>(inputs.args);
  builder.Emplace<JsonFileSource>(inputs.executableDirectory / std::string(kConfigFileName), true);
  builder.Emplace<EnvironmentSource>(inputs.environment, std::string(kEnvironmentPrefix));
  return builder;
}

void AddApplicationSources(ConfigurationBuilder& builder, const HostInputs& inputs,
                           std::string_view environmentName) {
  builder.Emplace<JsonFileSource>(inputs.contentRoot / std::string(kAppSettingsFileName), false);
  builder.Emplace<JsonFileSource>(
      inputs.contentRoot / fmt::format("appsettings.{}.json", environmentName), false);
  // With no prefix removed, RELAY_Server__Port also shows up here as "RELAY_Server:Port", beside
  // the "Server:Port" from the host stage.
  builder.Emplace<EnvironmentSource>(inputs.environment, std::string());
  builder.Emplace<CommandLineSource>(inputs.args);
}

HostConfiguration BuildHostConfiguration(const HostInputs& inputs) {
  ConfigurationBuilder builder = HostSources(inputs);
  const Configuration host = builder.Build();
  std::string environmentName(kDefaultEnvironmentName);
  // An empty name counts as unset, which avoids looking for "appsettings..json".
  if (auto name = host.Get(kEnvironmentKey); name && !name->empty()) environmentName = *name;
  AddApplicationSources(builder, inputs, environmentName);
  return {builder.Build(), environmentName};
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw ConfigurationError(
        fmt::format("The executable's folder could not be found: {}", ec.message()));
  }
  return exe.parent_path();
}

}  // namespace platform::config
