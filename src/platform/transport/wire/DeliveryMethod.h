#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::transport {

// Numbers are the game clients' own: they travel in the channel id (channel * 4 + method)
// and are reported with every received message.
enum class DeliveryMethod : std::uint8_t {
  ReliableUnordered = 0,
  Sequenced = 1,
  ReliableOrdered = 2,
  ReliableSequenced = 3,
  Unreliable = 4,
};

inline constexpr std::uint8_t kDeliveryMethodCount = 5;

// The methods whose messages are resent until acknowledged.
constexpr bool IsReliable(DeliveryMethod method) {
  return method == DeliveryMethod::ReliableOrdered || method == DeliveryMethod::ReliableUnordered;
}

std::string_view DeliveryMethodName(DeliveryMethod method);

// Method from its wire number; none for a number that names no method.
std::optional<DeliveryMethod> DeliveryMethodFromNumber(std::uint8_t number);

}  // namespace platform::transport
