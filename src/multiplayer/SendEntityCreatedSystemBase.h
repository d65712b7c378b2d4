#pragma once

#include <cstddef>
#include <optional>

#include "multiplayer/JobRegistry.h"
#include "multiplayer/QueryCacheHelper.h"
#include "multiplayer/SendContext.h"
#include "platform/ecs/QueryFilter.h"
#include "platform/ecs/System.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Turns the locally created entities of one scope into an EcsCreateEntity
// message: the subclass writes the header, the base the count, the metadata
// records and the snapshot body, then the subclass sends it. Announced
// entities lose LocallyCreatedEntityTag when the group's command buffer is
// played back, after every system of the group has run.
class SendEntityCreatedSystemBase : public platform::ecs::QuerySystem {
 public:
  SendEntityCreatedSystemBase(platform::ecs::EntityStore& store, std::string name,
                              JobRegistry& jobRegistry);

  ScopeQueryCache& Cache() { return cache_; }

 protected:
  using platform::ecs::QuerySystem::OnUpdate;

  // Fills `filter` (fresh and empty) so that it selects the locally created
  // entities of the context's scope; none means an empty filter.
  virtual std::optional<platform::ecs::QueryFilter> SetupFilter(platform::ecs::QueryFilter filter,
                                                                const SendContext& context) = 0;
  virtual void CreatePacketHeader(platform::io::ByteWriter& writer, const SendContext& context) = 0;
  virtual void Send(platform::io::ByteWriter& writer, const SendContext& context) = 0;
  // Whether the message of `count` new entities is written whole. When not (a sender that
  // sends so many only in parts), the entities are still announced and Send() gets the
  // header and the count alone.
  virtual bool WritesWhole(std::size_t /*count*/) { return true; }

  // Writes and sends the message of one scope; nothing when it has no new
  // entity. Subclasses overriding OnUpdate() bring this overload back with
  // `using SendEntityCreatedSystemBase::OnUpdate;`.
  void OnUpdate(const SendContext& context);

  JobRegistry& Jobs() { return jobRegistry_; }
  platform::io::ByteWriter& Writer() { return writer_; }

 private:
  platform::ecs::Query BuildQuery(const SendContext& context);

  JobRegistry& jobRegistry_;
  ScopeQueryCache cache_;
  // Reused for every message; the relay thread is the only writer.
  platform::io::ByteWriter writer_;
};

}  // namespace multiplayer
