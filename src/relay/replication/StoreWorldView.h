#pragma once

#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/Store.h"
#include "relay/server/IRelayWorldView.h"

namespace relay {

// The relay's questions answered from the entity world. Relay thread only.
class StoreWorldView final : public IRelayWorldView {
 public:
  StoreWorldView(multiplayer::Store& store, const multiplayer::NetworkedOwnershipManager& ownership)
      : store_(store), ownership_(ownership) {}

  // Walks every entity with a MetadataComponent once; no index by creator is kept.
  std::int32_t NextEntitySequence(multiplayer::PlayerId creator) const override;
  bool TryGetOwner(multiplayer::NetworkId id, multiplayer::PlayerId& owner) const override {
    return ownership_.TryGetOwner(id, owner);
  }

 private:
  multiplayer::Store& store_;
  const multiplayer::NetworkedOwnershipManager& ownership_;
};

}  // namespace relay
