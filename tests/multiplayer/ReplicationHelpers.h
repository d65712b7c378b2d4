#pragma once

#include <optional>
#include <vector>

#include "TestWorld.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/ecs/Query.h"

// Test stand-ins for the send systems and the client's reader, built only on
// the public writers and readers.
namespace mp_test {

inline std::vector<std::uint8_t> Bytes(const platform::io::ByteWriter& w) {
  return {w.Data().begin(), w.Data().end()};
}

// One EcsDelta message of T with the changed entities of `owner`; clears the
// masks it writes, as the reliable pass does.
template <class T>
bool WriteDeltaMessage(TestWorld& w, platform::io::ByteWriter& out, PlayerId owner) {
  out.Reset();
  replication::WriteDeltaHeader(out, w.netRegistry.GetNetworkedComponentId<T>());
  auto q = platform::ecs::Query::Over<MetadataComponent, T>(w.wrapped);
  q.template ForEach<const MetadataComponent, T>([&](Entity, const MetadataComponent& m, T& c) {
    if (m.Owner() != owner || c.dirtyMask == 0) return;
    m.networkId.Write(out);
    c.WriteDelta(out);
    c.dirtyMask = 0;
  });
  return out.Length() > replication::kDeltaHeaderSize;
}

// An EcsSnapshot (or EcsCreateEntity) message of the entities matching
// `filter`, led by `scope` when given (the area variant).
inline void WriteEntityMessage(TestWorld& w, platform::io::ByteWriter& out, RelayMessageCode code,
                               std::optional<Entity> scope,
                               const platform::ecs::QueryFilter& filter, bool scopeLeads) {
  out.Reset();
  replication::WriteEntityMessageHeader(out, code,
                                        scope ? w.IdOf(*scope) : replication::kGlobalScope);
  auto q = platform::ecs::Query::Over<MetadataComponent>(w.wrapped, filter);
  const std::size_t n = q.Count() + (scopeLeads ? 1 : 0);
  out.WriteI32(static_cast<std::int32_t>(n));
  if (scopeLeads) w.wrapped.Read<MetadataComponent>(*scope).Write(out);
  q.ForEach<const MetadataComponent>([&](Entity, const MetadataComponent& m) { m.Write(out); });
  w.jobs.WriteSnapshot(w.wrapped, &filter, out, scopeLeads ? scope : std::nullopt);
}

inline platform::ecs::QueryFilter InScope(Entity scope) {
  return platform::ecs::QueryFilter().WhereIndexed<InScopeComponent>(scope);
}
inline platform::ecs::QueryFilter Unscoped() {
  return platform::ecs::QueryFilter()
      .WithoutComponent<InScopeComponent>()
      .WithoutComponent<AreaScopeComponent>();
}

// What a receiving peer does with 248/249: create the announced entities it
// does not know (in the named scope), then apply the body to exactly those.
inline std::vector<Entity> ReadEntityMessage(TestWorld& w, std::span<const std::uint8_t> message) {
  platform::io::ByteReader r(message);
  r.ReadU8();
  auto header = replication::ReadEntityMessageHeader(r);
  std::vector<Entity> created;
  for (std::int32_t i = 0; i < header.count; ++i) {
    auto m = MetadataComponent::Read(r);
    Entity existing;
    if (w.manager.TryGetEntityByNetworkId(m.Id(), existing)) continue;
    // The area variant carries its scope entity as the first record.
    const bool isScope = m.Id() == header.scope;
    Entity scopeEntity;
    const bool scoped = !isScope && w.manager.TryGetEntityByNetworkId(header.scope, scopeEntity);
    created.push_back(w.manager.CreateRemoteNetworkedEntity(
        m, scoped ? std::optional<Entity>(scopeEntity) : std::nullopt));
  }
  w.jobs.ApplySnapshot(r, created);
  return created;
}

}  // namespace mp_test
