#pragma once

#include "multiplayer/Ids.h"

namespace multiplayer {

// Says which player this peer is; the server is PlayerId.Server.
class IPlayerIdProvider {
 public:
  virtual ~IPlayerIdProvider() = default;
  virtual PlayerId LocalPlayerId() const = 0;
};

class ServerPlayerIdProvider : public IPlayerIdProvider {
 public:
  PlayerId LocalPlayerId() const override { return PlayerId::Server; }
};

}  // namespace multiplayer
