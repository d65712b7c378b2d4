/*
 * Starts the web server in a fixed order: migration, setup, authentication, building the host, the
 * mods cache, then the listener. The new host is kept in a local until its listener is open and
 * only then moved into host_ under mutex_, so Port and StopAsync never see one that is half
 * started. An exception from any step goes to the caller and leaves host_ as it was.
 */
#include "web/host/WebHostedService.h"

#include "web/db/MigrationRunner.h"

namespace web::host {

namespace {

// The address an operator on this machine opens the admin panel at; a
// wildcard listen address is reached through localhost.
std::string PanelAddress(const std::string& listenAddress, int port) {
  std::string host = listenAddress;
  if (host.empty() || host == "*" || host == "+" || host == "0.0.0.0" || host == "::" ||
      host == "[::]") {
    host = "localhost";
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    // A URL needs brackets around an IPv6 literal, or its colons would run into the port: "::1"
    // becomes "[::1]", while "[::1]" stays as it is.
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

WebHostedService::WebHostedService(WebOptions options, RelayServices relay,
                                   std::filesystem::path executableFolder, WebStartSteps steps,
                                   const platform::host::IClock& clock)
    : options_(std::move(options)),
      relay_(std::move(relay)),
      executableFolder_(std::move(executableFolder)),
      steps_(std::move(steps)),
      clock_(&clock),
      log_(std::string(kWebHostedServiceCategory)) {}

WebHostedService::~WebHostedService() {
  std::lock_guard lock(mutex_);
  if (host_) host_->Stop();
}

void WebHostedService::StartAsync(std::stop_token cancellation) {
  const auto port = relay_.serverOptions.Port;
  log_.Information("Starting web server on {ListenAddress}:{Port}", options_.ListenAddress, port);
  MigrateDatabase();
  // Comes after the migration, so the step finds the schema up to date.
  if (steps_.prepareSetup) steps_.prepareSetup(options_.ConnectionString);

  WebAuthenticationOptions auth;
  auth.dataFolder = executableFolder_ / "data";
  auth.sso = options_.Sso;
  auth.validatePrincipal = steps_.validatePrincipal;
  auth.validationMayWait = steps_.validationMayWait;
  auth.clock = clock_;
  authentication_ = std::make_unique<WebAuthentication>(ConfigureAuthentication(auth));
  if (!options_.Sso.Authority || options_.Sso.Authority->empty()) {
    log_.Warning(kNoAuthorityWarning);
  } else {
    // Early, so the fetch runs while the host is built and the mods cache rebuilt.
    authentication_->authority->Prefetch();
  }

  WebHostSettings settings;
  settings.options = options_;
  settings.port = static_cast<std::uint16_t>(port);
  settings.executableFolder = executableFolder_;
  settings.authentication = *authentication_;
  if (steps_.endpoints) {
    // The context holds references to members of this object, but is itself a temporary: the step
    // must copy what its handlers keep, not point at the context.
    settings.endpoints =
        steps_.endpoints(WebContext{options_, relay_, *authentication_, executableFolder_});
  }
  auto host = std::make_unique<WebHost>(std::move(settings));
  if (steps_.rebuildModCache) steps_.rebuildModCache(cancellation);
  host->Start();
  // Read before the move below, which leaves the local pointer null.
  const bool servesPanel = host->WebRoot().has_value();
  {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }
  log_.Information("Web server started on {ListenAddress}:{Port}", options_.ListenAddress, port);
  if (servesPanel) {
    log_.Information("Admin panel: {PanelAddress}", PanelAddress(options_.ListenAddress, port));
  }
}

void WebHostedService::MigrateDatabase() {
  if (migrated_) return;
  if (steps_.migrate) {
    steps_.migrate(options_.ConnectionString, executableFolder_, log_);
  } else {
    web::db::RunMigrations(options_.ConnectionString, executableFolder_, log_);
  }
  // Set only after a success, so a migration that threw is tried again on the next call.
  migrated_ = true;
}

void WebHostedService::StopAsync(std::stop_token) {
  std::unique_ptr<WebHost> host;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but stopped outside it, so Port does not block meanwhile; a second
    // stop finds null and returns.
    host = std::move(host_);
  }
  if (!host) return;
  log_.Information("Stopping web server");
  host->Stop();
  log_.Information("Stopped web server");
}

std::uint16_t WebHostedService::Port() const {
  std::lock_guard lock(mutex_);
  return host_ ? host_->Port() : 0;
}

}  // namespace web::host
