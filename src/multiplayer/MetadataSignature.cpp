/*
 * Builds a signature whose single bit is the metadata component's type in the given store.
 */
#include "multiplayer/MetadataSignature.h"

#include "multiplayer/MetadataComponent.h"

namespace multiplayer {

platform::ecs::Signature MetadataOnly(platform::ecs::EntityStore& store) {
  platform::ecs::Signature with;
  with.set(store.TypeOf<MetadataComponent>());
  return with;
}

}  // namespace multiplayer
