/*
 * Computes a ticket's hash from its wire bytes and parses tickets from text, turning a failed GUID
 * parse into an exception.
 */
#include "multiplayer/ConnectionTicket.h"

#include <array>
#include <stdexcept>

namespace multiplayer {

std::int32_t ConnectionTicket::Hash() const {
  std::array<std::uint8_t, 16> wire{};
  value_.ToWireBytes(wire.data());
  std::uint32_t hash = 0;
  for (std::size_t word = 0; word < 4; ++word) {
    const std::uint8_t* b = wire.data() + word * 4;
    // Widening before the shift keeps a high byte of 0x80 or more out of the sign bit of int.
    // Bytes 1, 2, 0, 0 give 1 + 512 = 513.
    hash ^= static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  return static_cast<std::int32_t>(hash);
}

ConnectionTicket ConnectionTicket::Parse(std::string_view input) {
  const auto guid = platform::io::Guid::TryParse(input);
  if (!guid) throw std::invalid_argument("Unrecognized GUID format for a connection ticket");
  return ConnectionTicket(*guid);
}

ConnectionTicket ConnectionTicket::Parse(const char* input) {
  // Must come before the string_view is built, because constructing one from a null pointer is
  // undefined.
  if (input == nullptr) throw std::invalid_argument("Value cannot be null. (Parameter 'input')");
  return Parse(std::string_view(input));
}

}  // namespace multiplayer
