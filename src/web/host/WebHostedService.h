#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/HostedService.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/host/RelayAccess.h"
#include "web/host/WebHost.h"

namespace web::host {

inline constexpr std::string_view kWebHostedServiceCategory = "Quorvin.Relay.Web.WebHostedService";
// How long the start waits for the sign-on authority's keys before it opens
// the listener anyway (game tickets are refused until the keys arrive).
inline constexpr std::chrono::seconds kAuthorityStartWait{5};
inline constexpr std::string_view kNoAuthorityWarning =
    "Web:Sso:Authority is not set: administrators cannot sign in and game tickets are refused";

// The main host's singletons the web host shares (same instances).
struct RelayServices {
  // None: the web host runs without the relay.
  std::shared_ptr<IRelayAccess> relayAccess;
  std::shared_ptr<relay::AdminPanelLogBuffer> logBuffer;
  std::shared_ptr<relay::ConnectionTicketStore> ticketStore;
  relay::ServerListOptions serverListOptions;
  relay::ServerOptions serverOptions;
};

// What the endpoint mappers get to wire their handlers with.
struct WebContext {
  const WebOptions& options;
  const RelayServices& relay;
  const WebAuthentication& authentication;
  const std::filesystem::path& executableFolder;
};

// The start-up steps that other parts of the web service supply.
struct WebStartSteps {
  // Runs the schema migrations; the default runs the embedded scripts.
  std::function<void(const std::string& connectionString,
                     const std::filesystem::path& executableFolder,
                     const platform::logging::Logger& logger)>
      migrate;
  // First-run setup (the PIN) before the host is built.
  std::function<void(const std::string& connectionString)> prepareSetup;
  // The route groups, given the web host's context.
  std::function<std::vector<EndpointGroup>(const WebContext&)> endpoints;
  // The session check of the cookie scheme.
  std::function<void(platform::http::CookieValidateContext&)> validatePrincipal;
  // Whether that check may read the database for this ticket now.
  std::function<bool(const platform::http::AuthenticationTicket&,
                     std::chrono::system_clock::time_point)>
      validationMayWait;
  // Rebuilds the mods archive cache before the listener opens.
  std::function<void(std::stop_token)> rebuildModCache;
};

// The second host of the process: migrations (unless MigrateDatabase ran them
// already), setup, the web application with its middleware and routes, the mods
// cache, then the HTTP listener on the relay's port number. Stop and dispose
// before a successful start do nothing.
class WebHostedService final : public platform::host::IHostedService {
 public:
  WebHostedService(WebOptions options, RelayServices relay, std::filesystem::path executableFolder,
                   WebStartSteps steps = {},
                   const platform::host::IClock& clock = platform::host::SystemClock());
  ~WebHostedService() override;

  // Throws (and the process ends) on a failed migration, a bad listen address or a failed bind.
  void StartAsync(std::stop_token cancellation) override;
  void StopAsync(std::stop_token cancellation) override;
  std::string Name() const override { return "web hosted service"; }

  // Brings the database up to date, once: later calls, and the start, do
  // nothing more after a success. Throws web::db::MigrationFailedError as the
  // start would. Not concurrently with StartAsync.
  void MigrateDatabase();

  // The bound port once started (0 before).
  std::uint16_t Port() const;
  const WebAuthentication* Authentication() const { return authentication_.get(); }

 private:
  WebOptions options_;
  RelayServices relay_;
  std::filesystem::path executableFolder_;
  WebStartSteps steps_;
  // Sessions' and tickets' time.
  const platform::host::IClock* clock_;
  platform::logging::Logger log_;
  std::unique_ptr<WebAuthentication> authentication_;
  bool migrated_ = false;
  mutable std::mutex mutex_;  // guards host_
  std::unique_ptr<WebHost> host_;
};

}  // namespace web::host
