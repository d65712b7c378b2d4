/*
 * Formats the identity for display, with the game's name or, for a value without one, its number.
 */
#include "relay/masterserver/ServerGameIdentity.h"

#include <fmt/format.h>

namespace relay::masterserver {

std::string ServerGameIdentity::ToString() const {
  const auto name = SupportedGameName(game_);
  return name ? fmt::format("ServerGameIdentity {{ Game = {} }}", *name)
              : fmt::format("ServerGameIdentity {{ Game = {} }}", static_cast<std::int32_t>(game_));
}

}  // namespace relay::masterserver
