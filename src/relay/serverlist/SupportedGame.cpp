/*
 * Maps a game to its display name, or to nullopt for a value outside the enumerators.
 */
#include "relay/serverlist/SupportedGame.h"

namespace relay::serverlist {

std::optional<std::string_view> SupportedGameName(SupportedGame game) {
  switch (game) {
    case SupportedGame::Talvor:
      return "Talvor";
    case SupportedGame::Vasmere:
      return "Vasmere";
  }
  return std::nullopt;
}

}  // namespace relay::serverlist
