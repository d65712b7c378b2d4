/*
 * Encodes a tamed monster's holders as text, so players 3 and 12 give "3;12", and stores it
 * through the field's setter.
 */
#include "talvor/common/MonsterComponents.h"

#include <string>

namespace talvor {

void TamerComponent::SetHoldingPlayers(std::span<const multiplayer::PlayerId> players) {
  std::string text;
  for (const auto& player : players) {
    if (!text.empty()) text.push_back(';');
    text += std::to_string(player.Value());
  }
  HoldingPlayersEncoded_SetFromGame(std::move(text));
}

}  // namespace talvor
