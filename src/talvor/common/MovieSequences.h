#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvor {

// Movie (sequence) ids, ascending.
using MovieSequenceSet = std::set<std::int32_t>;

// The ids of a ";"-joined text; empty pieces are dropped and a repeated id is
// kept once. None when a piece is not a 32-bit decimal integer, or when the
// text holds more ids than kMaxMovieSequences.
std::optional<MovieSequenceSet> DecodeMovieSequences(std::string_view text);

// The ids in ascending order joined with ";" (the empty text for none).
std::string EncodeMovieSequences(const MovieSequenceSet& ids);

// A string field holds at most 65,534 bytes, so no honest text lists more ids
// than this; the bound keeps a hostile text from costing more than one pass.
inline constexpr std::size_t kMaxMovieSequences = 32767;

}  // namespace talvor
