#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "multiplayer/ComponentRegistry.h"
#include "multiplayer/Ids.h"
#include "multiplayer/QueryCacheHelper.h"
#include "multiplayer/SendContext.h"
#include "platform/ecs/System.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/DeliveryMethod.h"
#include "relay/IRelayServer.h"
#include "relay/ServerState.h"

namespace multiplayer {
struct MetadataComponent;
}

namespace relay {

// The delta system of one networked component type, driven through the type's operation
// table: once per ECS update it writes the changed fields of every entity (one EcsDelta
// message per owner and scope, or several within the packet size on the chunked pass),
// clears the dirty masks and sends each message to the scope without the owner.
class ServerSendComponentDeltaSystem : public platform::ecs::QuerySystem {
 public:
  // Header of an EcsDelta message: the code and the component number.
  static constexpr std::size_t kHeaderSize = 2;

  ServerSendComponentDeltaSystem(platform::ecs::EntityStore& store, IRelayServer& relayServer,
                                 ServerState& state, const multiplayer::ComponentEntry& component,
                                 multiplayer::NetworkedComponentId id,
                                 platform::transport::DeliveryMethod deliveryMethod,
                                 platform::logging::Logger logger);

  multiplayer::NetworkedComponentId ComponentId() const { return id_; }
  platform::transport::DeliveryMethod Delivery() const { return delivery_; }

  void OnUpdateReliable(const multiplayer::SendContext& context);
  void OnUpdateChunked(std::int32_t maxLength, const multiplayer::SendContext& context);

 protected:
  void OnUpdate() override;

 private:
  platform::ecs::Query BuildQuery(const multiplayer::SendContext& context);
  // The sorted owners of rows of `query` with a changed component, into owners_.
  void CollectOwners(platform::ecs::Query& query);
  void StartMessage();
  // One message per owner in owners_: starts it, hands each of the owner's
  // changed rows to onRow(owner, metadata, component), and sends what is left.
  template <class OnRow>
  void SendPerOwner(const multiplayer::SendContext& context, OnRow&& onRow);
  void WriteRecord(const multiplayer::MetadataComponent& metadata, void* component);
  void Send(multiplayer::PlayerId owner, const multiplayer::SendContext& context);

  IRelayServer& relayServer_;
  ServerState& state_;
  const multiplayer::NetworkedComponentOps& ops_;
  multiplayer::NetworkedComponentId id_;
  platform::transport::DeliveryMethod delivery_;
  platform::logging::Logger logger_;
  platform::ecs::ComponentTypeId type_;
  platform::ecs::ComponentTypeId metadata_;
  multiplayer::ScopeQueryCache cache_;
  // Reused by every pass; the relay thread is the only writer.
  platform::io::ByteWriter writer_;
  std::bitset<65536> ownerSeen_;
  std::vector<multiplayer::PlayerId> owners_;
};

}  // namespace relay
