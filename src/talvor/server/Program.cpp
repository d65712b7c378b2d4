#include "talvor/server/Program.h"

#include <csignal>
#include <cstdio>
#include <exception>

#include "platform/config/HostConfiguration.h"
#include "platform/host/Host.h"
#include "talvor/server/ServerComposition.h"

namespace talvor::server {

namespace {

constexpr int kStartupFailureExitCode = 1;

void ReportFatal(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", what);
  std::fflush(stderr);
}

int Run(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f) then fails with EFBIG and is answered as a
  // refused write; the signal's default would end the server instead.
  std::signal(SIGXFSZ, SIG_IGN);
  std::puts("Using self-hosted configuration");
  std::fflush(stdout);
  // config.json beside the executable (required), RELAY_* variables, then the runtime's own
  // sources: appsettings*.json in the working directory, every variable, the command line.
  const platform::config::HostInputs inputs = platform::config::ProcessHostInputs(argc, argv);
  const platform::config::HostConfiguration configuration =
      platform::config::BuildHostConfiguration(inputs);

  ServerCompositionSettings settings;
  settings.executableFolder = inputs.executableDirectory;
  ServerComposition composition(configuration.configuration, std::move(settings));

  // Declared after the composition: the hosted services go before the objects they use.
  platform::host::Host server;
  composition.AddHostedServices(server);
  return server.Run();
}

}  // namespace

int Main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    ReportFatal(e.what());
  } catch (...) {
    ReportFatal("unknown error");
  }
  return kStartupFailureExitCode;
}

}  // namespace talvor::server
