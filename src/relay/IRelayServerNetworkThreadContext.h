#pragma once

#include <cstddef>

namespace relay {

// Opaque handle to the relay's network context: the first argument of the relay's events.
// Only the relay reads its tables; the one thing others may ask of it, on the relay thread
// where the events are raised, is how many players are connected at that moment.
class IRelayServerNetworkThreadContext {
 public:
  virtual ~IRelayServerNetworkThreadContext() = default;
  // Length of the connected-player list. Relay thread only.
  virtual std::size_t ConnectedPlayerCount() const = 0;
};

}  // namespace relay
