/*
 * Registers the builders for area and player scope entities. Each builder adds the fixed
 * components and tag, then replays its registry so that the entries add their default values to
 * the same batch.
 */
#include "multiplayer/DefaultArchetypes.h"

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"

namespace multiplayer {

void DefaultAreaArchetypeRegistration::Register(Store& store) {
  // The builder captures `this` and runs later, so this object and the registry it refers to must
  // outlive its use by the store.
  id_ = store.RegisterArchetype([this](EntityBuilder& builder) {
    builder.Batch.Add(MetadataComponent{});
    builder.Batch.Add(AreaScopeComponent{});
    builder.Batch.AddTag<ScopeEntityTag>();
    RegisterAreaComponentsCallback callback(builder);
    registry_.Accept(callback);
  });
}

void DefaultAreaArchetypeRegistration::RegisterAreaComponentsCallback::AcceptComponent(
    const ComponentRegistryBase&, const ComponentEntry& entry) {
  // addToBatch casts the untyped pointer back to the entry's own type, so the value must come from
  // the same entry.
  entry.addToBatch(builder_.Batch, entry.defaultValue.get());
}

void DefaultPlayerArchetypeRegistration::Register(Store& store) {
  id_ = store.RegisterArchetype([this](EntityBuilder& builder) {
    builder.Batch.Add(MetadataComponent{});
    builder.Batch.Add(PlayerScopeComponent{});
    builder.Batch.AddTag<ScopeEntityTag>();
    RegisterPlayerComponentsCallback callback(builder);
    registry_.Accept(callback);
  });
}

void DefaultPlayerArchetypeRegistration::RegisterPlayerComponentsCallback::AcceptComponent(
    const ComponentRegistryBase&, const ComponentEntry& entry) {
  entry.addToBatch(builder_.Batch, entry.defaultValue.get());
}

}  // namespace multiplayer
