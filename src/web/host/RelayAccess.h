#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/io/Guid.h"
#include "web/routing/RelayCall.h"

namespace web::host {

// The web layer's only way to the relay: the few relay operations its features
// use. Reads of relay state take what the relay thread published with its last
// change and never wait for that thread, so they may run on any thread, a
// connection's own among them. The composition supplies it.
class IRelayAccess {
 public:
  virtual ~IRelayAccess() = default;
  // The users with a connected peer, all as of one change of the relay's table.
  virtual std::vector<platform::io::Guid> ConnectedUsers() = 0;
  // Connected players as the relay's admission counts them (its peer table), as
  // of one change of that table.
  virtual std::int32_t ConnectedPlayerCount() = 0;
  // Hands the relay thread the disconnect of the user's peer with `reason` and
  // the withdrawal of the user's ticket, and returns at once: a handler never
  // waits for the relay thread to take it, since what asked for the kick has
  // already changed (the ticket is revoked first, so the user cannot come
  // back meanwhile). Nothing is disconnected for a user that is not connected.
  // Never throws RelayUnavailableError.
  virtual void Kick(const platform::io::Guid& user, std::uint8_t reason) = 0;
};

// A web host run without the relay: nobody connected, nothing to disconnect.
std::shared_ptr<IRelayAccess> MakeNoRelayAccess();

}  // namespace web::host
