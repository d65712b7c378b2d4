#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "platform/host/HostedService.h"
#include "web/host/WebHostedService.h"

namespace web::host {

// The web host's schema migrations as a service of their own, started before
// every service that says it runs: a database this server cannot serve (one a
// newer version migrated, a script that fails) ends the start before the relay
// claims its port, and the web host's own start then finds the work done.
class WebDatabaseMigration final : public platform::host::IHostedService {
 public:
  explicit WebDatabaseMigration(std::shared_ptr<WebHostedService> web);

  void StartAsync(std::stop_token cancellation) override;
  void StopAsync(std::stop_token) override {}
  std::string Name() const override { return "web database migration"; }

 private:
  std::shared_ptr<WebHostedService> web_;
};

}  // namespace web::host
