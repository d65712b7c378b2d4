/*
 * Turns ";"-joined text into an ordered id set and back, refusing the whole text at the first bad
 * piece.
 */
#include "talvor/common/MovieSequences.h"

#include "talvor/common/TextParse.h"

namespace talvor {

std::optional<MovieSequenceSet> DecodeMovieSequences(std::string_view text) {
  MovieSequenceSet ids;
  std::size_t pieces = 0;
  while (!text.empty()) {
    const std::size_t cut = text.find(';');
    const std::string_view piece = text.substr(0, cut);
    // The last piece has no separator; npos + 1 would wrap to 0 and the loop would read the same
    // text forever.
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (piece.empty()) continue;
    // Repeats count here, before the set merges them.
    if (++pieces > kMaxMovieSequences) return std::nullopt;
    const auto id = ParseInt32(piece);
    if (!id) return std::nullopt;
    ids.insert(*id);
  }
  return ids;
}

std::string EncodeMovieSequences(const MovieSequenceSet& ids) {
  std::string text;
  for (std::int32_t id : ids) {
    if (!text.empty()) text.push_back(';');
    text += std::to_string(id);
  }
  return text;
}

}  // namespace talvor
