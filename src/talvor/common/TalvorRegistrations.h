#pragma once

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "platform/ecs/Schema.h"
#include "talvor/common/RoomComponent.h"

namespace talvor {

// The game's networked components (TalvorComponents), ids 2 to 14 after the
// world's two scope components.
class TalvorNetworkedComponentRegistration : public multiplayer::INetworkedComponentRegistration {
 public:
  void Register(multiplayer::NetworkedComponentRegistry& registry) override;
};

// RoomComponent with the room defaults, then MovieComponent, on every area.
class TalvorAreaRegistration : public multiplayer::IAreaComponentRegistration {
 public:
  void Register(multiplayer::AreaComponentRegistry& registry) override;
  // The room every new area starts with (dirty mask 0x33E).
  static RoomComponent DefaultRoom();
};

// PlayerComponent on every player scope entity.
class TalvorPlayerRegistration : public multiplayer::IPlayerComponentRegistration {
 public:
  void Register(multiplayer::PlayerComponentRegistry& registry) override;
};

// Makes the game's types (TalvorComponents and AreaScopeComponent, in name
// order) known to the schema before any world exists; MainCharacterComponent
// is indexed by its PlayerId.
class TalvorAOTRegistration : public multiplayer::IAOTComponentRegistration {
 public:
  explicit TalvorAOTRegistration(platform::ecs::SchemaBuilder& aot) : aot_(aot) {}
  void Register(multiplayer::AOTComponentRegistry& registry) override;

 private:
  platform::ecs::SchemaBuilder& aot_;
};

}  // namespace talvor
