#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"
#include "talvor/common/MovieSequences.h"

namespace talvor {

// The movie sequences started and finished in an area, as ";"-joined ids.
struct MovieComponent : multiplayer::NetworkedFields<MovieComponent> {
  NullableString startedSequencesEncoded;
  NullableString finishedSequencesEncoded;

  NETWORKED_FIELDS(MovieComponent, (StartedSequencesEncoded, startedSequencesEncoded),
                   (FinishedSequencesEncoded, finishedSequencesEncoded));

  // The id sets behind the two texts, ascending. Text from a client that is
  // not a list of 32-bit decimal ids gives no set (never throws).
  std::optional<MovieSequenceSet> StartedSequences() const;
  std::optional<MovieSequenceSet> FinishedSequences() const;
  // Store the ascending text of `ids` through the game-side setter.
  void SetStartedSequences(const MovieSequenceSet& ids);
  void SetFinishedSequences(const MovieSequenceSet& ids);
};
}  // namespace talvor
