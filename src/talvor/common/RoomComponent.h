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

  void LevelId_SetFromGame(std::int32_t value) { SetFromGame<kLevelId>(std::move(value)); }
  void LevelId_SetFromApi(std::int32_t value) { SetFromApi<kLevelId>(std::move(value)); }
  void TournamentRounds_SetFromGame(std::int32_t value) {
    SetFromGame<kTournamentRounds>(std::move(value));
  }
  void TournamentRounds_SetFromApi(std::int32_t value) {
    SetFromApi<kTournamentRounds>(std::move(value));
  }
  void GourdAllowed_SetFromGame(bool value) { SetFromGame<kGourdAllowed>(std::move(value)); }
  void GourdAllowed_SetFromApi(bool value) { SetFromApi<kGourdAllowed>(std::move(value)); }
  void ConsumablesAllowed_SetFromGame(bool value) {
    SetFromGame<kConsumablesAllowed>(std::move(value));
  }
  void ConsumablesAllowed_SetFromApi(bool value) {
    SetFromApi<kConsumablesAllowed>(std::move(value));
  }
  void ImmobilizeAllowed_SetFromGame(bool value) {
    SetFromGame<kImmobilizeAllowed>(std::move(value));
  }
  void ImmobilizeAllowed_SetFromApi(bool value) {
    SetFromApi<kImmobilizeAllowed>(std::move(value));
  }
  void PhantomRushAllowed_SetFromGame(bool value) {
    SetFromGame<kPhantomRushAllowed>(std::move(value));
  }
  void PhantomRushAllowed_SetFromApi(bool value) {
    SetFromApi<kPhantomRushAllowed>(std::move(value));
  }
  void EnemiesNgPlusLevel_SetFromGame(std::int32_t value) {
    SetFromGame<kEnemiesNgPlusLevel>(std::move(value));
  }
  void EnemiesNgPlusLevel_SetFromApi(std::int32_t value) {
    SetFromApi<kEnemiesNgPlusLevel>(std::move(value));
  }
  void CheatsAllowed_SetFromGame(bool value) { SetFromGame<kCheatsAllowed>(std::move(value)); }
  void CheatsAllowed_SetFromApi(bool value) { SetFromApi<kCheatsAllowed>(std::move(value)); }
  void ChatEnabled_SetFromGame(bool value) { SetFromGame<kChatEnabled>(std::move(value)); }
  void ChatEnabled_SetFromApi(bool value) { SetFromApi<kChatEnabled>(std::move(value)); }
  void AntiStallEnabled_SetFromGame(bool value) {
    SetFromGame<kAntiStallEnabled>(std::move(value));
  }
  void AntiStallEnabled_SetFromApi(bool value) { SetFromApi<kAntiStallEnabled>(std::move(value)); }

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
