#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "multiplayer/FunctionRef.h"
#include "multiplayer/Ids.h"
#include "platform/ecs/EntityBatch.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/System.h"

namespace multiplayer {

// Handed to archetype build callbacks and creation configure callbacks: the
// batch of the entity being built.
struct EntityBuilder {
  platform::ecs::EntityBatch& Batch;
};

using BuildCallback = std::function<void(EntityBuilder&)>;
using OnCreatedCallback = std::function<void(platform::ecs::Entity)>;
using ConfigureCallback = FunctionRef<void(EntityBuilder&)>;

class Store;

class IArchetypeRegistration {
 public:
  virtual ~IArchetypeRegistration() = default;
  virtual void Register(Store& store) = 0;
};

// Archetype numbers are one byte on the wire.
inline constexpr std::size_t kMaxArchetypes = 256;

// The server's entity world: the wrapped entity store, the root system group
// and the numbered archetype table every peer builds in the same order.
class Store {
 public:
  struct ArchetypeEntry {
    BuildCallback Build;
    OnCreatedCallback OnCreated;
  };

  Store(platform::ecs::EntityStore& wrapped,
        std::span<IArchetypeRegistration* const> registrations);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  platform::ecs::EntityStore& Wrapped() const { return wrapped_; }
  platform::ecs::SystemGroup& RootSystemGroup() const { return *root_; }

  // The next number; the 257th registration fails (numbers never wrap).
  ArchetypeId RegisterArchetype(BuildCallback build, OnCreatedCallback onCreated = {});
  std::size_t ArchetypeCounter() const { return counter_; }
  bool IsRegistered(ArchetypeId id) const { return table_[id.Value()].has_value(); }

  // Builds an entity from its archetype, then `configure`, in one step.
  // Throws std::invalid_argument for an unregistered number; an error from a
  // callback leaves no entity behind.
  platform::ecs::Entity CreateEntity(ArchetypeId archetypeId, ConfigureCallback configure = {});

 private:
  platform::ecs::EntityStore& wrapped_;
  std::unique_ptr<platform::ecs::SystemGroup> root_;
  std::array<std::optional<ArchetypeEntry>, kMaxArchetypes> table_;
  std::size_t counter_ = 0;
};

}  // namespace multiplayer
