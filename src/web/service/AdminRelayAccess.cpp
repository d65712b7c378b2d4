/*
 * Serves administration requests for relay state through one of three implementations, picked by
 * the factory from the shared objects it is given. With the relay's own server, a call is handed
 * to the network scheduler and the web thread blocks until it has run or the wait ends, so relay
 * state is touched on the relay thread. Scheduler failures leave here as RelayUnavailableError.
 */
#include "web/service/AdminRelayAccess.h"

#include <limits>
#include <utility>

#include "web/service/WebHostedService.h"

namespace web::service {

namespace {

using Context = relay::IRelayServerNetworkThreadContext;

// Caps the count instead of letting the cast wrap: with a 64-bit size, 3,000,000,000 becomes
// 2,147,483,647 and not a negative number.
std::int32_t ClampToInt32(std::size_t count) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(count > kMax ? kMax : count);
}

class NoRelayAccess final : public IAdminRelayAccess {
 public:
  std::vector<platform::io::Guid> ConnectedUsers() override { return {}; }
  std::int32_t ConnectedPlayerCount() override { return 0; }
  void Kick(const platform::io::Guid&, std::uint8_t) override {}
};

class ForeignRelayAccess final : public IAdminRelayAccess {
 public:
  explicit ForeignRelayAccess(std::shared_ptr<relay::IRelayServer> server)
      : server_(std::move(server)) {}
  std::vector<platform::io::Guid> ConnectedUsers() override { Refuse(); }
  std::int32_t ConnectedPlayerCount() override { Refuse(); }
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override {
    server_->KickPlayer(user, reason);
  }

 private:
  // Being noreturn lets the two readers above call it without a return statement of their own.
  [[noreturn]] static void Refuse() {
    throw RelayUnavailableError("The shared relay server offers no relay-thread access");
  }
  std::shared_ptr<relay::IRelayServer> server_;
};

// Holds the shared singletons for as long as the access is used.
class OwningSchedulerAccess final : public IAdminRelayAccess {
 public:
  // Members are initialised in declaration order, so peers_ is already set when access_ binds to
  // *peers_. The parameter `peers` has been moved from by then and must not be dereferenced.
  OwningSchedulerAccess(std::shared_ptr<relay::IRelayServer> server, relay::RelayServer& relay,
                        std::shared_ptr<relay::PeerManager> peers)
      : server_(std::move(server)),
        peers_(std::move(peers)),
        access_(relay.GetNetworkScheduler(), *peers_, relay) {}
  std::vector<platform::io::Guid> ConnectedUsers() override { return access_.ConnectedUsers(); }
  std::int32_t ConnectedPlayerCount() override { return access_.ConnectedPlayerCount(); }
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override {
    access_.Kick(user, reason);
  }

 private:
  std::shared_ptr<relay::IRelayServer> server_;
  std::shared_ptr<relay::PeerManager> peers_;
  // Holds references into the two objects above, so it stays declared last: it is built after them
  // and destroyed before them.
  SchedulerAdminRelayAccess access_;
};

}  // namespace

// Turns both scheduler errors, an abandoned wait and a stopped scheduler, into the one type
// callers handle. The return type is deduced, so this definition has to stay above its uses.
template <class F>
auto SchedulerAdminRelayAccess::Run(F&& function) {
  try {
    return scheduler_.RunSynchronouslyWithin(multiplayer::WaitLimit{timeout_, {}},
                                             std::forward<F>(function));
  } catch (const multiplayer::SchedulerWaitAbandonedError& e) {
    throw RelayUnavailableError(e.what());
  } catch (const multiplayer::SchedulerStoppedError& e) {
    throw RelayUnavailableError(e.what());
  }
}

std::vector<platform::io::Guid> SchedulerAdminRelayAccess::ConnectedUsers() {
  return Run([this](Context&) { return peers_.ConnectedUserGuids(); });
}

std::int32_t SchedulerAdminRelayAccess::ConnectedPlayerCount() {
  return ClampToInt32(Run([](Context& context) { return context.ConnectedPlayerCount(); }));
}

void SchedulerAdminRelayAccess::Kick(const platform::io::Guid& user, std::uint8_t reason) {
  // On the relay thread the relay's KickPlayer disconnects at once, so the
  // peer is gone when the request answers.
  Run([this, user, reason](Context&) {
    server_.KickPlayer(user, reason);
    return true;
  });
}

std::shared_ptr<IAdminRelayAccess> MakeAdminRelayAccess(const RelayServices& relay) {
  if (!relay.relayServer) return std::make_shared<NoRelayAccess>();
  auto* server = dynamic_cast<relay::RelayServer*>(relay.relayServer.get());
  // The relay's own server without a peer manager also ends up here: kicks still work, reads are
  // refused.
  if (server == nullptr || !relay.peerManager) {
    return std::make_shared<ForeignRelayAccess>(relay.relayServer);
  }
  return std::make_shared<OwningSchedulerAccess>(relay.relayServer, *server, relay.peerManager);
}

}  // namespace web::service
