#pragma once

#include <cstdint>

#include "multiplayer/Ids.h"
#include "multiplayer/RelayMessageCode.h"

namespace multiplayer {

// What a server-event handler receives beside the message. Not on the wire:
// the sender is the player the relay resolved from the transport peer, never
// a value taken from the message bytes.
struct ServerEventHeader {
  RelayMessageCode eventCode = RelayMessageCode::MinAnyCustomEvent;
  PlayerId sender;

  friend bool operator==(const ServerEventHeader&, const ServerEventHeader&) = default;
};
static_assert(sizeof(ServerEventHeader) <= 4, "ServerEventHeader is a small value");

}  // namespace multiplayer
