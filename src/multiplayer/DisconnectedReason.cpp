/*
 * Turns a disconnect reason into text by using its byte as an index into a fixed table.
 */
#include "multiplayer/DisconnectedReason.h"

#include <array>

namespace multiplayer {

std::string_view DisconnectedReasonName(DisconnectedReason reason) {
  static constexpr std::array<std::string_view, 9> kNames{
      "Unknown",       "Timeout",          "ClientDisconnected", "IncompatibleVersion",
      "ExpiredTicket", "AlreadyConnected", "ServerFull",         "Kicked",
      "Banned"};
  const auto index = static_cast<std::size_t>(reason);
  // Values 9 to 255 fit the byte but have no name.
  if (index < kNames.size()) return kNames[index];
  return "Undefined";
}

}  // namespace multiplayer
