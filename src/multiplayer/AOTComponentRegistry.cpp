/*
 * Gathers component types from registrations and turns them into one entity store schema.
 * Registrations append entries to the registry, and AutoAOTRegistrar replays these through a
 * callback that runs the entry's own declare function on the builder. The schema is built once, in
 * the registrar's constructor, so types must be in the registry before that.
 */
#include "multiplayer/AOTComponentRegistry.h"

#include "multiplayer/ComponentList.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"

namespace multiplayer {

AOTComponentRegistry::AOTComponentRegistry(std::span<IRegistration* const> registrations) {
  for (auto* registration : registrations) registration->Register(*this);
}

void DefaultAOTRegistration::Register(AOTComponentRegistry& registry) {
  registry.RegisterComponent<MetadataComponent>();
  WorldComponents::RegisterAOT(registry);
}

void DeclareBuiltInTypes(platform::ecs::SchemaBuilder& aot) {
  aot.IndexedComponent<MetadataComponent>(+[](const MetadataComponent& m) { return m.networkId; });
  aot.IndexedComponent<InScopeComponent>(+[](const InScopeComponent& s) { return s.scope; });
  aot.IndexedComponent<PlayerScopeComponent>(
      +[](const PlayerScopeComponent& p) { return p.playerId; });
  aot.IndexedComponent<AreaScopeComponent>(+[](const AreaScopeComponent& a) { return a.areaId; });
  aot.Tag<LocallyCreatedEntityTag>().Tag<ScopeEntityTag>().Tag<DisallowOwnershipTransferTag>();
}

AutoAOTRegistrar::AutoAOTRegistrar(platform::ecs::SchemaBuilder& aot,
                                   const AOTComponentRegistry& registry) {
  // Must precede the replay: MetadataComponent and the two networked scope components are declared
  // here with their index keys, before the registry declares them again as plain components.
  DeclareBuiltInTypes(aot);
  RegisterAOTCallback callback(aot);
  registry.Accept(callback);
  schema_ = aot.Build();
}

void AutoAOTRegistrar::RegisterAOTCallback::AcceptComponent(const ComponentRegistryBase&,
                                                            const ComponentEntry& entry) {
  entry.declare(aot_);
}

}  // namespace multiplayer
