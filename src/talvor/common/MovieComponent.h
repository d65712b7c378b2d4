#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"
#include "talvor/common/MovieSequences.h"

namespace talvor {

// The movie sequences started and finished in an area, as ";"-joined ids.
struct MovieComponent : GameComponentBase<MovieComponent, 2> {
  enum FieldIndex : int {
    kStartedSequencesEncoded = 0,
    kFinishedSequencesEncoded = 1,
  };

  NullableString startedSequencesEncoded;
  NullableString finishedSequencesEncoded;

  TALVOR_FIELD_SETTERS(StartedSequencesEncoded, NullableString);
  TALVOR_FIELD_SETTERS(FinishedSequencesEncoded, NullableString);

  // The id sets behind the two texts, ascending. Text from a client that is
  // not a list of 32-bit decimal ids gives no set (never throws).
  std::optional<MovieSequenceSet> StartedSequences() const;
  std::optional<MovieSequenceSet> FinishedSequences() const;
  // Store the ascending text of `ids` through the game-side setter.
  void SetStartedSequences(const MovieSequenceSet& ids);
  void SetFinishedSequences(const MovieSequenceSet& ids);

  using Layout = FieldList<FieldDef<&MovieComponent::startedSequencesEncoded, fields::StringKind>,
                           FieldDef<&MovieComponent::finishedSequencesEncoded, fields::StringKind>>;

  friend bool operator==(const MovieComponent&, const MovieComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<MovieComponent>);
}  // namespace talvor
