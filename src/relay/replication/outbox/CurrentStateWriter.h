#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedComponent.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// Writes the current state of an entity's networked components as delta records with each of
// the component's fields marked, which a client applies as it applies any delta; one message
// per component and owner, as every delta message of the server. Each delta system registers
// the component it sends.
class CurrentStateWriter {
 public:
  struct Component {
    platform::ecs::ComponentTypeId type{};
    const multiplayer::NetworkedComponentOps* ops = nullptr;
    platform::transport::DeliveryMethod delivery = platform::transport::DeliveryMethod::Unreliable;
  };

  void Register(multiplayer::NetworkedComponentId id, const Component& component);
  // Sends the recipient the current state of the noted components of each entity (those still
  // alive and still carrying them), as delta messages of each component's delivery, the
  // records of each owner's entities in messages of their own.
  void Send(multiplayer::PlayerId recipient,
            std::span<const std::pair<platform::ecs::Entity, std::uint64_t>> due,
            platform::ecs::EntityStore& store, IRelayServer& relay);

 private:
  struct Owned {
    multiplayer::PlayerId owner;
    platform::ecs::Entity entity;
    std::uint64_t components = 0;
  };

  void Flush(multiplayer::PlayerId recipient, const Component& component, IRelayServer& relay);

  std::array<std::optional<Component>, 256> components_{};
  std::vector<Owned> owned_;
  platform::io::ByteWriter writer_;
  std::vector<multiplayer::PlayerId> single_;
};

}  // namespace relay
