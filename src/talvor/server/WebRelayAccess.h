#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"
#include "web/host/RelayAccess.h"

namespace talvor::server {

// How long a web request waits for the relay thread.
inline constexpr std::chrono::seconds kWebRelayTimeout{5};

// The web layer's relay access over the relay's own objects. Reads go through the network
// scheduler's bounded run-and-wait: a read the relay thread does not serve within `timeout`
// throws RelayUnavailableError and never runs; a read whose wait was abandoned may still run
// later, so each owns what it touches. A kick is queued for the relay thread and never waited
// for: it runs when the relay thread next takes work.
class WebRelayAccess final : public web::host::IRelayAccess {
 public:
  WebRelayAccess(std::shared_ptr<relay::RelayServer> relay,
                 std::shared_ptr<const relay::PeerManager> peers,
                 std::shared_ptr<relay::ConnectionTicketStore> tickets,
                 std::chrono::steady_clock::duration timeout = kWebRelayTimeout);

  std::vector<platform::io::Guid> ConnectedUsers() override;
  std::int32_t ConnectedPlayerCount() override;
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override;

 private:
  template <class F>
  auto Run(F&& function);

  std::shared_ptr<relay::RelayServer> relay_;
  std::shared_ptr<const relay::PeerManager> peers_;
  std::shared_ptr<relay::ConnectionTicketStore> tickets_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace talvor::server
