/*
 * Keeps a table of archetype recipes and creates entities from them. Registrations fill the table
 * during construction, and their span order decides the numbers. CreateEntity looks up a recipe
 * and runs its callbacks around one batch.
 */
#include "multiplayer/Store.h"

#include <stdexcept>

namespace multiplayer {

Store::Store(platform::ecs::EntityStore& wrapped,
             std::span<IArchetypeRegistration* const> registrations)
    : wrapped_(wrapped),
      root_(std::make_unique<platform::ecs::SystemGroup>(wrapped, "RootSystemGroup")) {
  for (auto* registration : registrations) registration->Register(*this);
}

ArchetypeId Store::RegisterArchetype(BuildCallback build, OnCreatedCallback onCreated) {
  // Checked before the narrowing cast: counter_ 255 yields the last id, 255, and at 256 the call
  // throws.
  if (counter_ >= kMaxArchetypes)
    throw std::length_error("At most 256 archetypes can be registered");
  ArchetypeId id(static_cast<std::uint8_t>(counter_++));
  table_[id.Value()] = ArchetypeEntry{std::move(build), std::move(onCreated)};
  return id;
}

platform::ecs::Entity Store::CreateEntity(ArchetypeId archetypeId, ConfigureCallback configure) {
  const auto& entry = table_[archetypeId.Value()];
  if (!entry) {
    throw std::invalid_argument("Archetype with ID " + archetypeId.ToString() +
                                " is not registered.");
  }
  auto batch = wrapped_.TakeBatch();
  EntityBuilder builder{*batch};
  if (entry->Build) entry->Build(builder);
  // Runs after Build on the same batch, before the entity exists; OnCreated needs the finished
  // entity and so comes last.
  if (configure) configure(builder);
  platform::ecs::Entity entity = batch->Create();
  if (entry->OnCreated) entry->OnCreated(entity);
  return entity;
}

}  // namespace multiplayer
