#pragma once

#include "multiplayer/Ids.h"
#include "multiplayer/Store.h"

namespace talvor {

// Builders of the entities clients create by archetype number. They add only
// the game's components; the entity manager adds metadata and scope.
struct TalvorComponentUtils {
  static void SetupServerMonsterArchetype(multiplayer::EntityBuilder& builder);
  static void SetupServerMainCharacterArchetype(multiplayer::EntityBuilder& builder);
  static void SetupServerPvpStateArchetype(multiplayer::EntityBuilder& builder);
};

// Monster (2), main character (3) and PvP state (4), after the world's area
// (0) and player (1) archetypes.
class ServerTalvorArchetypeRegistration : public multiplayer::IArchetypeRegistration {
 public:
  void Register(multiplayer::Store& store) override;

  multiplayer::ArchetypeId MonsterArchetype() const { return monster_; }
  multiplayer::ArchetypeId MainCharacterArchetype() const { return mainCharacter_; }
  multiplayer::ArchetypeId PvpStateArchetype() const { return pvpState_; }

 private:
  multiplayer::ArchetypeId monster_;
  multiplayer::ArchetypeId mainCharacter_;
  multiplayer::ArchetypeId pvpState_;
};

}  // namespace talvor
