/*
 * Announces newly created entities of one scope by writing them into a reused buffer and passing
 * it to the subclass. The cache obtains a query per context through BuildQuery, which asks the
 * subclass for the filter. OnUpdate then writes header, count, metadata records and snapshot in
 * that order, and queues the tag removals.
 */
#include "multiplayer/SendEntityCreatedSystemBase.h"

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/MetadataSignature.h"
#include "multiplayer/Tags.h"

namespace multiplayer {

SendEntityCreatedSystemBase::SendEntityCreatedSystemBase(platform::ecs::EntityStore& store,
                                                         std::string name, JobRegistry& jobRegistry)
    : QuerySystem(store, std::move(name), MetadataOnly(store),
                  platform::ecs::QueryFilter().WithTag<LocallyCreatedEntityTag>()),
      jobRegistry_(jobRegistry),
      cache_(store, [this](const SendContext& c) { return BuildQuery(c); }) {}

platform::ecs::Query SendEntityCreatedSystemBase::BuildQuery(const SendContext& context) {
  auto filter = SetupFilter(platform::ecs::QueryFilter{}, context);
  return platform::ecs::Query(Store(), MetadataOnly(Store()),
                              filter.value_or(platform::ecs::QueryFilter{}));
}

void SendEntityCreatedSystemBase::OnUpdate(const SendContext& context) {
  writer_.Reset();
  CreatePacketHeader(writer_, context);
  platform::ecs::Query& query = cache_.GetQuery(context);
  const std::size_t n = query.Count();
  // The header already written is dropped by the next Reset.
  if (n == 0) return;
  writer_.WriteI32(static_cast<std::int32_t>(n));
  const bool whole = WritesWhole(n);
  auto& commands = Commands();
  query.ForEach<const MetadataComponent>(
      [&](platform::ecs::Entity e, const MetadataComponent& metadata) {
        if (whole) metadata.Write(writer_);
        // Queued rather than applied, so the entities still match the query's filter when
        // WriteSnapshot uses it below.
        commands.RemoveTag<LocallyCreatedEntityTag>(e);
      });
  if (whole) jobRegistry_.WriteSnapshot(Store(), &query.Filter(), writer_, std::nullopt);
  Send(writer_, context);
}

}  // namespace multiplayer
