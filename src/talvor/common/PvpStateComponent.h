#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"

namespace talvor {

// The PvP match state; the round winners travel as opaque text.
struct PvpStateComponent : GameComponentBase<PvpStateComponent, 3> {
  enum FieldIndex : int {
    kInPvP = 0,
    kInTournament = 1,
    kRoundWinnersEncoded = 2,
  };

  bool inPvP = false;
  bool inTournament = false;
  NullableString roundWinnersEncoded;

  TALVOR_FIELD_SETTERS(InPvP, bool);
  TALVOR_FIELD_SETTERS(InTournament, bool);
  TALVOR_FIELD_SETTERS(RoundWinnersEncoded, NullableString);

  using Layout = FieldList<FieldDef<&PvpStateComponent::inPvP, fields::BoolKind>,
                           FieldDef<&PvpStateComponent::inTournament, fields::BoolKind>,
                           FieldDef<&PvpStateComponent::roundWinnersEncoded, fields::StringKind>>;

  friend bool operator==(const PvpStateComponent&, const PvpStateComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<PvpStateComponent>);
}  // namespace talvor
