#pragma once

#include "multiplayer/ComponentRegistry.h"
#include "multiplayer/Ids.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "multiplayer/Store.h"

namespace multiplayer {

// The area scope entity: MetadataComponent and AreaScopeComponent (all zero),
// ScopeEntityTag, then every area component with its registered value. The
// registry is replayed for every entity built.
class DefaultAreaArchetypeRegistration : public IArchetypeRegistration {
 public:
  explicit DefaultAreaArchetypeRegistration(const AreaComponentRegistry& areaComponentRegistry)
      : registry_(areaComponentRegistry) {}

  void Register(Store& store) override;
  multiplayer::ArchetypeId ArchetypeId() const { return id_; }

  class RegisterAreaComponentsCallback : public IComponentRegistryCallback {
   public:
    explicit RegisterAreaComponentsCallback(EntityBuilder& builder) : builder_(builder) {}
    void AcceptComponent(const ComponentRegistryBase& registry,
                         const ComponentEntry& entry) override;

   private:
    EntityBuilder& builder_;
  };

 private:
  const AreaComponentRegistry& registry_;
  multiplayer::ArchetypeId id_;
};

// The player scope entity: the same with PlayerScopeComponent and the player
// component registry.
class DefaultPlayerArchetypeRegistration : public IArchetypeRegistration {
 public:
  explicit DefaultPlayerArchetypeRegistration(
      const PlayerComponentRegistry& playerComponentRegistry)
      : registry_(playerComponentRegistry) {}

  void Register(Store& store) override;
  multiplayer::ArchetypeId ArchetypeId() const { return id_; }

  class RegisterPlayerComponentsCallback : public IComponentRegistryCallback {
   public:
    explicit RegisterPlayerComponentsCallback(EntityBuilder& builder) : builder_(builder) {}
    void AcceptComponent(const ComponentRegistryBase& registry,
                         const ComponentEntry& entry) override;

   private:
    EntityBuilder& builder_;
  };

 private:
  const PlayerComponentRegistry& registry_;
  multiplayer::ArchetypeId id_;
};

}  // namespace multiplayer
