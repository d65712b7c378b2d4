/*
 * Maps the transport's enum values to text, and a wire number to its delivery method.
 */
#include <array>

#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/DisconnectReason.h"

namespace platform::transport {

std::string_view DeliveryMethodName(DeliveryMethod method) {
  // The value is the index, so the names must keep the enumerators' numeric order: 2 gives
  // "ReliableOrdered".
  static constexpr std::array<std::string_view, kDeliveryMethodCount> kNames{
      "ReliableUnordered", "Sequenced", "ReliableOrdered", "ReliableSequenced", "Unreliable"};
  const auto index = static_cast<std::size_t>(method);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::optional<DeliveryMethod> DeliveryMethodFromNumber(std::uint8_t number) {
  // Checked before the cast, so 4 gives Unreliable and 5 gives none.
  if (number >= kDeliveryMethodCount) return std::nullopt;
  return static_cast<DeliveryMethod>(number);
}

std::string_view DisconnectReasonName(DisconnectReason reason) {
  // The size is written by hand: a reason numbered 12 reads "Unknown" until the table grows.
  static constexpr std::array<std::string_view, 12> kNames{
      "ConnectionFailed",      "Timeout",
      "HostUnreachable",       "NetworkUnreachable",
      "RemoteConnectionClose", "DisconnectPeerCalled",
      "ConnectionRejected",    "InvalidProtocol",
      "UnknownHost",           "Reconnect",
      "PeerToPeerConnection",  "PeerNotFound"};
  const auto index = static_cast<std::size_t>(reason);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

// Any value but V2 reads "1.x"; this one has no "Unknown".
std::string_view DialectName(Dialect dialect) { return dialect == Dialect::V2 ? "2.x" : "1.x"; }

}  // namespace platform::transport
