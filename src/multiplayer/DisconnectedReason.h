#pragma once

#include <cstdint>
#include <string_view>

namespace multiplayer {

// One byte: the whole application data of a refused connect request or of a
// disconnect made by the server.
enum class DisconnectedReason : std::uint8_t {
  Unknown = 0,
  Timeout = 1,
  ClientDisconnected = 2,
  IncompatibleVersion = 3,
  ExpiredTicket = 4,
  AlreadyConnected = 5,
  ServerFull = 6,
  Kicked = 7,
  Banned = 8,
};

// The member's name; "Undefined" for a byte outside the table.
std::string_view DisconnectedReasonName(DisconnectedReason reason);

}  // namespace multiplayer
