#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"

namespace talvor {

// An area's room rules, on the area scope entity.
struct RoomComponent : GameComponentBase<RoomComponent, 10> {
  enum FieldIndex : int {
    kLevelId = 0,
    kTournamentRounds = 1,
    kGourdAllowed = 2,
    kConsumablesAllowed = 3,
    kImmobilizeAllowed = 4,
    kPhantomRushAllowed = 5,
    kEnemiesNgPlusLevel = 6,
    kCheatsAllowed = 7,
    kChatEnabled = 8,
    kAntiStallEnabled = 9,
  };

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

  TALVOR_FIELD_SETTERS(LevelId, std::int32_t);
  TALVOR_FIELD_SETTERS(TournamentRounds, std::int32_t);
  TALVOR_FIELD_SETTERS(GourdAllowed, bool);
  TALVOR_FIELD_SETTERS(ConsumablesAllowed, bool);
  TALVOR_FIELD_SETTERS(ImmobilizeAllowed, bool);
  TALVOR_FIELD_SETTERS(PhantomRushAllowed, bool);
  TALVOR_FIELD_SETTERS(EnemiesNgPlusLevel, std::int32_t);
  TALVOR_FIELD_SETTERS(CheatsAllowed, bool);
  TALVOR_FIELD_SETTERS(ChatEnabled, bool);
  TALVOR_FIELD_SETTERS(AntiStallEnabled, bool);

  using Layout = FieldList<FieldDef<&RoomComponent::levelId, fields::I32Kind>,
                           FieldDef<&RoomComponent::tournamentRounds, fields::I32Kind>,
                           FieldDef<&RoomComponent::gourdAllowed, fields::BoolKind>,
                           FieldDef<&RoomComponent::consumablesAllowed, fields::BoolKind>,
                           FieldDef<&RoomComponent::immobilizeAllowed, fields::BoolKind>,
                           FieldDef<&RoomComponent::phantomRushAllowed, fields::BoolKind>,
                           FieldDef<&RoomComponent::enemiesNgPlusLevel, fields::I32Kind>,
                           FieldDef<&RoomComponent::cheatsAllowed, fields::BoolKind>,
                           FieldDef<&RoomComponent::chatEnabled, fields::BoolKind>,
                           FieldDef<&RoomComponent::antiStallEnabled, fields::BoolKind>>;

  friend bool operator==(const RoomComponent&, const RoomComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<RoomComponent>);
}  // namespace talvor
