#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// The PvP match state; the round winners travel as opaque text.
struct PvpStateComponent : multiplayer::NetworkedFields<PvpStateComponent> {
  bool inPvP = false;
  bool inTournament = false;
  NullableString roundWinnersEncoded;

  NETWORKED_FIELDS(PvpStateComponent, (InPvP, inPvP), (InTournament, inTournament),
                   (RoundWinnersEncoded, roundWinnersEncoded));
};
}  // namespace talvor
