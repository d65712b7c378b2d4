/*
 * Translates between the component's two text fields and sets of ids. Each read decodes the stored
 * text afresh, and each write encodes the whole set and replaces the text.
 */
#include "talvor/common/MovieComponent.h"

namespace talvor {

namespace {
// An unset text counts as the empty set, so no result means only that a text was present and
// refused.
std::optional<MovieSequenceSet> Decode(const NullableString& text) {
  if (!text) return MovieSequenceSet{};
  return DecodeMovieSequences(*text);
}
}  // namespace

std::optional<MovieSequenceSet> MovieComponent::StartedSequences() const {
  return Decode(startedSequencesEncoded);
}

std::optional<MovieSequenceSet> MovieComponent::FinishedSequences() const {
  return Decode(finishedSequencesEncoded);
}

void MovieComponent::SetStartedSequences(const MovieSequenceSet& ids) {
  StartedSequencesEncoded_SetFromGame(EncodeMovieSequences(ids));
}

void MovieComponent::SetFinishedSequences(const MovieSequenceSet& ids) {
  FinishedSequencesEncoded_SetFromGame(EncodeMovieSequences(ids));
}

}  // namespace talvor
