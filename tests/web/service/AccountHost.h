#pragma once

// The web host started alone with every feature's real steps, its single
// sign-on pointed at the loopback test authority, and a wall clock that tests
// step forward.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "platform/http/HttpServer.h"
#include "platform/logging/CaptureSink.h"
#include "support/ManualClock.h"
#include "support/OidcServer.h"
#include "support/Ports.h"
#include "web/WebComposition.h"
#include "web/account/SetupService.h"
#include "web/host/WebHostedService.h"

namespace web::service::testing {

// Free for the relay's UDP sockets and a TCP listener alike.
inline std::uint16_t FreeLoopbackPort() { return test_support::FreeServerPort(); }

class AccountHost {
 public:
  explicit AccountHost(relay_test_support::OidcServer& authority, const std::string& name,
                       std::vector<std::string> corsOrigins = {})
      : AccountHost(authority.Issuer(), authority.CaPath(), name, std::move(corsOrigins)) {}
  // Any authority address, e.g. one where nothing listens.
  AccountHost(const std::string& authority, const std::string& caPath, const std::string& name,
              std::vector<std::string> corsOrigins = {}) {
    folder_ = std::filesystem::temp_directory_path() /
              ("account-host-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    options.CorsOrigins = std::move(corsOrigins);
    options.ConnectionString = host::DefaultConnectionString(folder_);
    options.Sso.Authority = authority;
    options.Sso.CaBundlePath = caPath;
    host::RelayServices relay;
    relay.serverOptions.Port = FreeLoopbackPort();
    web::WebApiOptions features;
    features.clock = &clock_;
    service_ = std::make_unique<host::WebHostedService>(options, relay, folder_,
                                                        web::MakeWebStartSteps(features), clock_);
    {
      platform::logging::ScopedCapture capture;
      service_->StartAsync({});
      const auto lines = capture->WithTemplate(account::kSetupPinTemplate);
      if (!lines.empty()) {
        const auto text = lines.back().Render(false);
        pin_ = text.substr(text.size() - 6);
      }
    }
    origin_ = "http://127.0.0.1:" + std::to_string(service_->Port());
  }
  ~AccountHost() {
    service_->StopAsync({});
    service_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  AccountHost(const AccountHost&) = delete;
  AccountHost& operator=(const AccountHost&) = delete;

  const std::string& Origin() const { return origin_; }
  std::uint16_t Port() const { return service_->Port(); }
  // The application folder (data/, saves/ ...).
  const std::filesystem::path& Folder() const { return folder_; }
  // The PIN the start logged; empty when an administrator existed.
  const std::string& Pin() const { return pin_; }
  void Advance(std::chrono::seconds by) { clock_.Advance(by); }
  // A connection of the test's own to the host's database file.
  SQLite::Database Database() const {
    return SQLite::Database((folder_ / "data" / "web.db").string(), SQLite::OPEN_READWRITE);
  }

 private:
  std::filesystem::path folder_;
  test_support::ManualClock clock_;
  std::unique_ptr<host::WebHostedService> service_;
  std::string origin_;
  std::string pin_;
};

}  // namespace web::service::testing
