#pragma once

#include <memory>
#include <span>

#include "multiplayer/ComponentRegistry.h"
#include "platform/ecs/Schema.h"

namespace multiplayer {

// Collects every component type that must be declared to the entity store's
// schema before the first world exists. No duplicate check: a type registered
// twice is replayed twice (declaring it again changes nothing).
class AOTComponentRegistry : public ComponentRegistryBase {
 public:
  using IRegistration = IComponentRegistration<AOTComponentRegistry>;
  explicit AOTComponentRegistry(std::span<IRegistration* const> registrations);

  template <platform::ecs::StorableComponent T>
  void RegisterComponent() {
    Append(MakeEntry<T>(T{}, nullptr));
  }
};

using IAOTComponentRegistry = AOTComponentRegistry;
using IAOTComponentRegistration = AOTComponentRegistry::IRegistration;

// The world's own types: MetadataComponent, then WorldComponents in name
// order (AreaScopeComponent, PlayerScopeComponent).
class DefaultAOTRegistration : public IAOTComponentRegistration {
 public:
  void Register(AOTComponentRegistry& registry) override;
};

// Declares the built-in indexed components and tags, then every registered
// type, and builds the schema.
class AutoAOTRegistrar {
 public:
  AutoAOTRegistrar(platform::ecs::SchemaBuilder& aot, const AOTComponentRegistry& registry);

  // The schema built by the constructor; worlds are made from it.
  const std::shared_ptr<const platform::ecs::Schema>& Schema() const { return schema_; }

  class RegisterAOTCallback : public IComponentRegistryCallback {
   public:
    explicit RegisterAOTCallback(platform::ecs::SchemaBuilder& aot) : aot_(aot) {}
    void AcceptComponent(const ComponentRegistryBase& registry,
                         const ComponentEntry& entry) override;

   private:
    platform::ecs::SchemaBuilder& aot_;
  };

 private:
  std::shared_ptr<const platform::ecs::Schema> schema_;
};

// Declares the world's indexed components and tags (what AutoAOTRegistrar does
// before replaying the registry); for code that builds a schema by hand.
void DeclareBuiltInTypes(platform::ecs::SchemaBuilder& aot);

}  // namespace multiplayer
