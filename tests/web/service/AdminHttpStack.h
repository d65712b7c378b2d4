#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/http/HttpClient.h"
#include "platform/io/Guid.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"
#include "web/db/UnitOfWork.h"
#include "web/host/WebHostedService.h"

namespace web::service::admin_testing {

// The relay (real UDP on a free loopback port, its own relay thread) and the
// web host with every feature (real HTTP on a free port) composed in one
// process the way the executable composes them: the web host shares the
// relay's peer manager, server, ticket store and log buffer. The log buffer
// is a sink of the process's logging pipeline while the stack lives.
class AdminHttpStack {
 public:
  AdminHttpStack();
  ~AdminHttpStack();
  AdminHttpStack(const AdminHttpStack&) = delete;
  AdminHttpStack& operator=(const AdminHttpStack&) = delete;

  std::uint16_t RelayPort() const { return relay_->LocalPort(); }
  std::uint16_t WebPort() const { return web_->Port(); }
  std::string Url(std::string_view path) const;

  // A user row with these rights and a session cookie ("name=value") the
  // web host accepts for it, sealed with the host's own cookie key.
  std::string SignIn(const std::string& subject, const std::string& name, bool superuser,
                     const std::vector<std::string>& permissions = {});
  // A game-player row as the connect step makes it.
  void AddGamePlayer(const platform::io::Guid& user, const std::string& nickname);
  void Whitelist(const platform::io::Guid& user);
  std::unique_ptr<web::db::UnitOfWork> NewUnitOfWork() const;

  platform::http::ClientResponse Send(const std::string& method, std::string_view path,
                                      const std::string& cookie, std::string body = {},
                                      std::string contentType = "application/json") const;

  relay::ConnectionTicketStore& Tickets() { return *tickets_; }
  relay::AdminPanelLogBuffer& LogBuffer() { return *logBuffer_; }
  relay::RelayServer& Relay() { return *relay_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<relay::PeerManager> peers_;
  std::shared_ptr<relay::ConnectionTicketStore> tickets_;
  std::shared_ptr<relay::AdminPanelLogBuffer> logBuffer_;
  std::unique_ptr<relay::IRelayWorldView> world_;
  std::unique_ptr<relay::ITelemetryReporter> telemetry_;
  platform::host::WorkerPool workers_;
  platform::host::SingleThreadContext relayThread_;
  std::shared_ptr<relay::RelayServer> relay_;
  std::stop_source loopStop_;
  std::future<void> loop_;
  std::unique_ptr<host::WebHostedService> web_;
  platform::http::HttpClient client_;
};

}  // namespace web::service::admin_testing
