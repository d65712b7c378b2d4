#pragma once

#include <cstdint>
#include <string_view>

namespace platform::transport {

// The game clients' library values. They are local to each side and never travel on the
// wire; an application reason goes in the data of the Disconnect packet instead.
enum class DisconnectReason : std::uint8_t {
  ConnectionFailed = 0,
  Timeout = 1,
  HostUnreachable = 2,
  NetworkUnreachable = 3,
  RemoteConnectionClose = 4,
  DisconnectPeerCalled = 5,
  ConnectionRejected = 6,
  InvalidProtocol = 7,
  UnknownHost = 8,
  Reconnect = 9,
  PeerToPeerConnection = 10,
  PeerNotFound = 11,
};

// The enumerator's name, e.g. "RemoteConnectionClose".
std::string_view DisconnectReasonName(DisconnectReason reason);

}  // namespace platform::transport
