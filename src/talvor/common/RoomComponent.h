/*
 * Holds the rules of one area as plain values and lists them for replication. The initial values
 * are not the rules a new area gets: TalvorAreaRegistration::DefaultRoom sets those through the
 * setters.
 */
#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// An area's room rules, on the area scope entity.
struct RoomComponent : multiplayer::NetworkedFields<RoomComponent> {
  std::int32_t levelId = 0;
  std::int32_t tournamentRounds = 0;
  bool gourdAllowed = false;
  bool consumablesAllowed = false;
  bool immobilizeAllowed = false;
  bool phantomRushAllowed = false;
  std::int32_t enemiesNgPlusLevel = 0;
  bool cheatsAllowed = false;
  bool chatEnabled = false;
  bool antiStallEnabled = false;

  // The order of this list numbers the dirty bits, from LevelId as bit 0 to AntiStallEnabled as
  // bit 9, so moving an entry changes the mask.
  NETWORKED_FIELDS(RoomComponent, (LevelId, levelId), (TournamentRounds, tournamentRounds),
                   (GourdAllowed, gourdAllowed), (ConsumablesAllowed, consumablesAllowed),
                   (ImmobilizeAllowed, immobilizeAllowed), (PhantomRushAllowed, phantomRushAllowed),
                   (EnemiesNgPlusLevel, enemiesNgPlusLevel), (CheatsAllowed, cheatsAllowed),
                   (ChatEnabled, chatEnabled), (AntiStallEnabled, antiStallEnabled));
};
}  // namespace talvor
