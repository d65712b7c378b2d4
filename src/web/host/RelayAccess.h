#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/io/Guid.h"
#include "web/routing/RelayCall.h"

namespace web::host {

// The web layer's only way to the relay: the few relay operations its features
// use. Reads of relay state are served on the relay thread, which owns that
// state, while the web thread waits a bounded time; a read not served in time
// throws web::routing::RelayUnavailableError and never runs. The composition supplies it.
class IRelayAccess {
 public:
  virtual ~IRelayAccess() = default;
  // The users with a connected peer, taken in one go on the relay thread.
  virtual std::vector<platform::io::Guid> ConnectedUsers() = 0;
  // Connected players as the relay's admission counts them (its peer table).
  virtual std::int32_t ConnectedPlayerCount() = 0;
  // Disconnects the user's peer with `reason` and withdraws the user's ticket
  // on the relay thread; nothing is disconnected for a user that is not
  // connected. Waits a bounded time: true once done, false while the relay
  // thread has not taken it, which it then does when it next takes work. Never
  // throws RelayUnavailableError: what asked for the kick has already changed.
  virtual bool Kick(const platform::io::Guid& user, std::uint8_t reason) = 0;
};

// A web host run without the relay: nobody connected, nothing to disconnect.
std::shared_ptr<IRelayAccess> MakeNoRelayAccess();

}  // namespace web::host
