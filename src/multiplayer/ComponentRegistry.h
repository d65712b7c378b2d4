#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "multiplayer/NetworkedComponent.h"
#include "platform/ecs/ComponentType.h"
#include "platform/ecs/EntityBatch.h"
#include "platform/ecs/Schema.h"

namespace multiplayer {

// One registered component type with its initial value and its per-type
// operation table: what a visitor needs to build per-type work without
// knowing the type at compile time.
struct ComponentEntry {
  platform::ecs::TypeKey type = nullptr;
  std::string name;
  const platform::ecs::ComponentOps* storage = nullptr;
  const NetworkedComponentOps* net = nullptr;  // null for plain components
  std::shared_ptr<const void> defaultValue;
  void (*addToBatch)(platform::ecs::EntityBatch& batch, const void* value) = nullptr;
  void (*declare)(platform::ecs::SchemaBuilder& schema) = nullptr;
  // The type's number in a schema (the world's storage id of the type).
  platform::ecs::ComponentTypeId (*typeIn)(const platform::ecs::Schema& schema) = nullptr;

  template <class T>
  bool Is() const {
    return type == platform::ecs::TypeKeyOf<T>();
  }
  template <class T>
  const T& Value() const {
    if (!Is<T>()) throw std::logic_error("Entry " + name + " does not hold the requested type");
    return *static_cast<const T*>(defaultValue.get());
  }
};

class ComponentRegistryBase;

// The registry visitor: one call per registered type, in registration order.
class IComponentRegistryCallback {
 public:
  virtual ~IComponentRegistryCallback() = default;
  virtual void AcceptComponent(const ComponentRegistryBase& registry,
                               const ComponentEntry& entry) = 0;
};

// A registration adds its types to a registry of kind TRegistry.
template <class TRegistry>
class IComponentRegistration {
 public:
  virtual ~IComponentRegistration() = default;
  virtual void Register(TRegistry& registry) = 0;
};

// Ordered list of registered types that can be replayed to visitors.
class ComponentRegistryBase {
 public:
  virtual ~ComponentRegistryBase() = default;
  ComponentRegistryBase(const ComponentRegistryBase&) = delete;
  ComponentRegistryBase& operator=(const ComponentRegistryBase&) = delete;

  // Replays every entry in registration order. Registering from inside a
  // visitor is refused.
  void Accept(IComponentRegistryCallback& callback) const;
  const std::vector<ComponentEntry>& Replays() const { return replays_; }
  std::vector<platform::ecs::TypeKey> RegisteredTypes() const;

 protected:
  ComponentRegistryBase() = default;

  template <platform::ecs::StorableComponent T>
  ComponentEntry MakeEntry(const T& value, const NetworkedComponentOps* net) {
    ComponentEntry e;
    e.type = platform::ecs::TypeKeyOf<T>();
    e.name = platform::ecs::ShortTypeName<T>();
    e.storage = &platform::ecs::OpsOf<T>();
    e.net = net;
    e.defaultValue = std::make_shared<const T>(value);
    e.addToBatch = [](platform::ecs::EntityBatch& batch, const void* v) {
      batch.Add<T>(*static_cast<const T*>(v));
    };
    e.declare = [](platform::ecs::SchemaBuilder& schema) { schema.Component<T>(); };
    e.typeIn = [](const platform::ecs::Schema& schema) { return schema.IdOf<T>(); };
    return e;
  }
  void Append(ComponentEntry entry);
  void CheckNotReplaying() const;

 private:
  std::vector<ComponentEntry> replays_;
  mutable int replaying_ = 0;
};

}  // namespace multiplayer
