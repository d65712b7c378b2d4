#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/RelayServer.h"
#include "web/host/RelayAccess.h"

namespace talvor::server {

// The web layer's relay access over the relay's own objects. Reads take the relay's players
// view as of its table's last change and never wait for the relay thread, so a busy or held
// relay thread holds no handler thread. A kick is queued for the relay thread and never waited
// for: it runs when the relay thread next takes work.
class WebRelayAccess final : public web::host::IRelayAccess {
 public:
  WebRelayAccess(std::shared_ptr<relay::RelayServer> relay,
                 std::shared_ptr<relay::ConnectionTicketStore> tickets);

  std::vector<platform::io::Guid> ConnectedUsers() override;
  std::int32_t ConnectedPlayerCount() override;
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override;

 private:
  std::shared_ptr<relay::RelayServer> relay_;
  std::shared_ptr<relay::ConnectionTicketStore> tickets_;
};

}  // namespace talvor::server
