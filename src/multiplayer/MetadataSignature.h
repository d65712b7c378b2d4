#pragma once

#include "platform/ecs/Archetype.h"
#include "platform/ecs/EntityStore.h"

namespace multiplayer {

// The signature a replication query starts from: the metadata alone, which every networked
// entity carries.
platform::ecs::Signature MetadataOnly(platform::ecs::EntityStore& store);

}  // namespace multiplayer
