#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multiplayer/ComponentRegistry.h"
#include "multiplayer/Ids.h"
#include "multiplayer/SendContext.h"
#include "platform/ecs/System.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "relay/replication/ServerState.h"
#include "relay/server/IRelayServer.h"

namespace multiplayer {
struct MetadataComponent;
}

namespace relay {

// The delta system of one networked component type, driven through the type's operation
// table: once per ECS update it writes the changed fields of every entity (one EcsDelta
// message per owner and scope, or several within the packet size on the chunked pass),
// clears the dirty masks and sends each message to the scope without the owner: a scope's
// messages as one batch, recipient by recipient, in the order they were written. It reads the
// store's log of the entities whose component may have changed, not every entity, so an
// unchanged entity costs an update nothing; the messages are those a walk of every entity
// would write (the same records, in creation order).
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

 protected:
  void OnUpdate() override;

 private:
  // An entity whose component has changed fields, and where its changes go.
  struct DirtyRow {
    // In a scope (the scope entity's), or outside every scope (the global context's).
    bool scoped = false;
    platform::ecs::Entity scope;
    std::uint16_t owner = 0;
    // Its creation number: the order in which a walk would meet it.
    std::uint64_t sequence = 0;
    platform::ecs::Entity entity;
  };
  // The logged entities with changed fields, into dirty_, by scope, owner and creation order.
  void CollectDirty();
  // Whether the entity is to be read again next update: its component still has changes
  // (its scope had no context this update).
  bool StillDirty(platform::ecs::Entity entity);
  // Sends the changes of the context's rows (rows_), in one message per owner or, on the
  // chunked pass, in as many as the packet size needs.
  void Visit(const multiplayer::SendContext& context);
  void OnUpdateReliable();
  void OnUpdateChunked(std::int32_t maxLength);
  void StartMessage();
  // One message per owner in the context's rows: starts it, hands each of the owner's
  // changed rows to onRow(owner, metadata, component), and adds what is left to the batch.
  template <class OnRow>
  void SendPerOwner(OnRow&& onRow);
  void WriteRecord(const multiplayer::MetadataComponent& metadata, void* component);
  // Adds the message writer_ holds, from the owner, to the context's batch.
  void Send(multiplayer::PlayerId owner);
  // Sends the context's batch, recipient by recipient (each gets its messages in the order
  // they were written), and empties it.
  void SendBatch(const multiplayer::SendContext& context);
  void ClearBatch();
  // Sets the message's length back, with the records it still holds.
  void Rewind(std::size_t length);

  IRelayServer& relayServer_;
  ServerState& state_;
  const multiplayer::NetworkedComponentOps& ops_;
  multiplayer::NetworkedComponentId id_;
  platform::transport::DeliveryMethod delivery_;
  platform::logging::Logger logger_;
  platform::ecs::ComponentTypeId type_;
  platform::ecs::ComponentTypeId metadata_;
  platform::ecs::ComponentTypeId inScope_;
  platform::ecs::ChangeLog& changes_;
  // Reused by every pass; the relay thread is the only writer.
  platform::io::ByteWriter writer_;
  std::vector<DirtyRow> dirty_;
  // The rows of the context being visited, within dirty_.
  std::span<const DirtyRow> rows_;
  // Where each record of the message begins, for recipients that get only some of them.
  std::vector<ReplicationOutbox::Record> records_;
  platform::ecs::Entity recordEntity_;
  // The messages of the context being visited, back to back, and their records (begins
  // within their own message).
  struct BatchEntry {
    multiplayer::PlayerId owner;
    std::size_t begin = 0;
    std::size_t length = 0;
    std::size_t firstRecord = 0;
    std::size_t records = 0;
  };
  std::vector<BatchEntry> batch_;
  std::vector<std::uint8_t> batchBytes_;
  std::vector<ReplicationOutbox::Record> batchRecords_;
  std::vector<OutboxMessage> outgoing_;
};

}  // namespace relay
