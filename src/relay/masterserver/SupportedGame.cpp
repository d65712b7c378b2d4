/*
 * Turns game values into their names and writes them as JSON, as a string or a number.
 */
#include "relay/masterserver/SupportedGame.h"

namespace relay::masterserver {

std::optional<std::string_view> SupportedGameName(SupportedGame game) {
  switch (game) {
    case SupportedGame::Talvor:
      return "Talvor";
    case SupportedGame::Vasmere:
      return "Vasmere";
  }
  // Reached by a value cast from an unlisted number, such as 7.
  return std::nullopt;
}

void WriteSupportedGame(MasterServerJsonWriter& writer, SupportedGame game) {
  if (const auto name = SupportedGameName(game)) {
    writer.String(*name);
  } else {
    writer.Number(static_cast<std::int32_t>(game));
  }
}

}  // namespace relay::masterserver
