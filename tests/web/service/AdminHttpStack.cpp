/*
 * Builds a live relay and a live web host for a test and tears them down again. The constructor
 * starts the relay on its own thread first, then hands the web host shared pointers to that relay,
 * its ticket store and its log buffer, so a change made over HTTP can be checked on the relay's
 * objects. The host's database and the helpers that write rows share one connection string,
 * derived from a temp folder. SignIn() makes a cookie without an HTTP round trip, and Send()
 * carries it on real requests.
 */
#include "AdminHttpStack.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http/HttpServer.h"
#include "platform/logging/Logger.h"
#include "support/Ports.h"
#include "talvor/server/WebRelayAccess.h"
#include "web/WebComposition.h"
#include "web/db/ConnectionString.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::service::admin_testing {

namespace {

constexpr std::string_view kRelayCategory = "RelayServer";

class NoEntities final : public relay::IRelayWorldView {
 public:
  std::int32_t NextEntitySequence(multiplayer::PlayerId) const override { return 1; }
  bool TryGetOwner(multiplayer::NetworkId, multiplayer::PlayerId&) const override { return false; }
};

class NoTelemetry final : public relay::ITelemetryReporter {
 public:
  void SendPlayerCountAsync(std::int32_t, std::stop_token) override {}
};

// create_directory returns false when the name is already taken, so a collision draws the next
// random number instead of sharing another stack's folder. Other file-system errors throw at once.
std::filesystem::path NewFolder() {
  std::random_device device;
  std::mt19937_64 random(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     fmt::format("web_admin_http_{}_{:x}", ::getpid(), random());
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("Could not create a temp folder");
}

}  // namespace

AdminHttpStack::AdminHttpStack()
    : folder_(NewFolder()),
      peers_(std::make_shared<relay::PeerManager>(
          platform::logging::Logger(std::string(kRelayCategory)))),
      tickets_(std::make_shared<relay::ConnectionTicketStore>()),
      logBuffer_(std::make_shared<relay::AdminPanelLogBuffer>()),
      world_(std::make_unique<NoEntities>()),
      telemetry_(std::make_unique<NoTelemetry>()),
      workers_(1, 64, "telemetry"),
      relayThread_("relay") {
  platform::logging::Pipeline::Instance().AddSink(logBuffer_);
  relay_ = std::make_shared<relay::RelayServer>(
      relay::RelayServerSettings{}, *world_, *peers_, *tickets_, *telemetry_, workers_,
      platform::logging::Logger(std::string(kRelayCategory)));
  relayThread_.Start();
  // get() blocks until the start has finished and rethrows a failure here, so the run loop below
  // is entered only after a successful start.
  relay_->StartAsync(relayThread_).get();
  loop_ = relay_->RunAsync(relayThread_, loopStop_.get_token());

  host::WebOptions options;
  options.ListenAddress = "127.0.0.1";
  options.ConnectionString = host::DefaultConnectionString(folder_);
  host::RelayServices services;
  services.relayAccess = std::make_shared<talvor::server::WebRelayAccess>(relay_, tickets_);
  services.logBuffer = logBuffer_;
  services.ticketStore = tickets_;
  services.serverOptions.Port = test_support::FreeServerPort();
  web_ = std::make_unique<host::WebHostedService>(options, services, folder_,
                                                  web::MakeWebStartSteps());
  web_->StartAsync({});
}

// The web host goes first because its routes reach into the relay and the ticket store. The run
// loop is then asked to stop and waited for before the relay and its thread stop. The folder goes
// last, once the host whose database lies there is gone.
AdminHttpStack::~AdminHttpStack() {
  web_->StopAsync({});
  web_.reset();
  loopStop_.request_stop();
  // wait() and not get(): an exception stored by the loop would otherwise be rethrown out of the
  // destructor and end the process.
  if (loop_.valid()) loop_.wait();
  if (relay_->IsRunning()) relay_->Stop();
  relayThread_.Stop();
  relay_->Dispose();
  workers_.Stop();
  platform::logging::Pipeline::Instance().RemoveSink(logBuffer_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string AdminHttpStack::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", WebPort(), path);
}

std::unique_ptr<web::db::UnitOfWork> AdminHttpStack::NewUnitOfWork() const {
  return std::make_unique<web::db::UnitOfWork>(
      web::db::ParseConnectionString(host::DefaultConnectionString(folder_)));
}

// Stores the user and its rights, then reads both back, so the signed identity matches what the
// database holds. The host's cookie handler signs it into a blank response. A header such as "a=b;
// path=/" is cut at the first semicolon to "a=b", the form a Cookie header takes.
std::string AdminHttpStack::SignIn(const std::string& subject, const std::string& name,
                                   bool superuser, const std::vector<std::string>& permissions) {
  auto uow = NewUnitOfWork();
  web::db::UserRepository users(*uow);
  web::db::PermissionRepository rights(*uow);
  const auto id = users.InsertAsync(subject, name, std::nullopt, superuser);
  if (!permissions.empty()) rights.SetPermissionsAsync(id, permissions);
  const auto user = users.GetByIdAsync(id);
  if (!user) throw std::runtime_error("The user row was not stored");

  platform::http::Request request;
  platform::http::Response response;
  web_->Authentication()->cookies->SignIn(request, response,
                                          platform::http::ClaimsPrincipal(host::BuildClaimsIdentity(
                                              *user, rights.GetPermissionsAsync(id))));
  const auto header = response.headers.Get("Set-Cookie");
  if (!header) throw std::runtime_error("No session cookie was issued");
  const std::string text(*header);
  return text.substr(0, text.find(';'));
}

void AdminHttpStack::AddGamePlayer(const platform::io::Guid& user, const std::string& nickname) {
  auto uow = NewUnitOfWork();
  web::db::GamePlayerRepository(*uow).UpsertAsync(user.ToString(), nickname, std::nullopt);
}

void AdminHttpStack::Whitelist(const platform::io::Guid& user) {
  auto uow = NewUnitOfWork();
  web::db::WhitelistedPlayerRepository(*uow).AddAsync(user.ToString(), std::nullopt, std::nullopt);
}

// An empty cookie sends no Cookie header, which makes the request anonymous. A GET or DELETE
// without a body gets no Content-Type here, while a POST or PUT gets one even when empty.
platform::http::ClientResponse AdminHttpStack::Send(const std::string& method,
                                                    std::string_view path,
                                                    const std::string& cookie, std::string body,
                                                    std::string contentType) const {
  platform::http::ClientRequest request;
  request.method = method;
  request.url = Url(path);
  if (!cookie.empty()) request.headers.Set("Cookie", cookie);
  // The client would otherwise label a post as a form.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.headers.Set("Content-Type", std::move(contentType));
  }
  request.body = std::move(body);
  return client_.Send(request);
}

}  // namespace web::service::admin_testing
