#pragma once

#include <cstddef>

namespace relay {

// Opaque handle to the relay's network context: the first argument of the relay's events.
// The one thing others may ask of it, on the relay thread where the events are raised, is how
// many players are connected at that moment (the relay's table itself is read, never changed,
// through IRelayServer::ConnectedPlayers).
class IRelayServerNetworkThreadContext {
 public:
  virtual ~IRelayServerNetworkThreadContext() = default;
  // Length of the connected-player list. Relay thread only.
  virtual std::size_t ConnectedPlayerCount() const = 0;
};

}  // namespace relay
