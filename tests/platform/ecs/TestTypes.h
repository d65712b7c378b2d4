/*
 * Defines the small components and tags that the store tests share, and builds one schema from
 * them.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Schema.h"

namespace ecs_test {

struct Position {
  float x = 0, y = 0;
};
struct Name {
  std::string text;
};
struct Owner {
  std::uint16_t player = 0;
};
struct Key {
  std::uint32_t id = 0;
};
struct Parent {
  platform::ecs::Entity scope;
};
struct Marked {};
struct Hidden {};
// Not declared in MakeSchema, so it can serve as a type the schema does not know.
struct Unknown {
  int v = 0;
};

inline std::shared_ptr<const platform::ecs::Schema> MakeSchema() {
  platform::ecs::SchemaBuilder b;
  // Lookups on Key take its id, those on Parent an entity handle.
  b.IndexedComponent<Key>(+[](const Key& k) { return k.id; });
  b.IndexedComponent<Parent>(+[](const Parent& p) { return p.scope; });
  b.Component<Position>().Component<Name>().Component<Owner>();
  b.Tag<Marked>().Tag<Hidden>();
  return b.Build();
}

}  // namespace ecs_test
