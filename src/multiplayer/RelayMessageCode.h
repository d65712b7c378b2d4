#pragma once

#include <cstdint>

namespace multiplayer {

// The first byte of every relay message. The range members bound the custom
// codes (client events forwarded by the relay, server RPCs) and the built-in
// replication codes; 251 to 255 are the relay's control codes.
enum class RelayMessageCode : std::uint8_t {
  MinClientRpcEvent = 0,
  MinAnyCustomEvent = 0,
  MaxClientRpcEvent = 149,
  MinServerRpcEvent = 150,
  MaxServerRpcEvent = 245,
  MaxAnyCustomEvent = 245,
  EcsChangeOwnership = 246,
  MinBuiltInEvent = 246,
  EcsDeleteEntity = 247,
  EcsCreateEntity = 248,
  EcsSnapshot = 249,
  EcsDelta = 250,
  MaxBuiltInEvent = 250,
  OtherPlayerAreaEvent = 251,
  OtherPlayerConnectionEvent = 252,
  AreaEvent = 253,
  RequestAreaEvent = 254,
  HandshakeConnected = 255,
};

constexpr std::uint8_t ToByte(RelayMessageCode code) { return static_cast<std::uint8_t>(code); }

constexpr bool IsClientRpcEvent(RelayMessageCode code) {
  return ToByte(code) <= ToByte(RelayMessageCode::MaxClientRpcEvent);
}
constexpr bool IsServerRpcEvent(RelayMessageCode code) {
  return ToByte(code) >= ToByte(RelayMessageCode::MinServerRpcEvent) &&
         ToByte(code) <= ToByte(RelayMessageCode::MaxServerRpcEvent);
}
constexpr bool IsAnyCustomEvent(RelayMessageCode code) {
  return ToByte(code) <= ToByte(RelayMessageCode::MaxAnyCustomEvent);
}
constexpr bool IsBuiltInEvent(RelayMessageCode code) {
  return ToByte(code) >= ToByte(RelayMessageCode::MinBuiltInEvent) &&
         ToByte(code) <= ToByte(RelayMessageCode::MaxBuiltInEvent);
}
// Codes 251 to 255: the relay's own messages (a client may send only 254).
constexpr bool IsRelayControlEvent(RelayMessageCode code) {
  return ToByte(code) > ToByte(RelayMessageCode::MaxBuiltInEvent);
}

}  // namespace multiplayer
