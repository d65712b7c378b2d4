#include "platform/transport/wire/Endpoint.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace platform::transport {

Endpoint Endpoint::Loopback4(std::uint16_t port) {
  Endpoint e;
  e.address[0] = 127;
  e.address[3] = 1;
  e.port = port;
  return e;
}

Endpoint Endpoint::Loopback6(std::uint16_t port) {
  Endpoint e;
  e.family = Family::V6;
  e.address[15] = 1;
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::Parse(std::string_view address, std::uint16_t port) {
  const std::string text(address);
  Endpoint e;
  e.port = port;
  if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) return e;
  e.family = Family::V6;
  if (::inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) return e;
  return std::nullopt;
}

std::string Endpoint::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(IsV6() ? AF_INET6 : AF_INET, address.data(), text, sizeof(text));
  std::string result;
  result.reserve(sizeof(text) + 8);
  if (IsV6()) result.push_back('[');
  result.append(text);
  if (IsV6()) result.push_back(']');
  result.push_back(':');
  result.append(std::to_string(port));
  return result;
}

std::size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  // Every received datagram is looked up by its sender, so the hash works on words rather
  // than bytes: the address's two halves and the port with the family, each multiplied by
  // an odd constant, then mixed so that every input bit reaches the low bits the table uses.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, e.address.data(), sizeof high);
  std::memcpy(&low, e.address.data() + sizeof high, sizeof low);
  const std::uint64_t rest = e.port | static_cast<std::uint64_t>(e.family) << 16;
  std::uint64_t h =
      high * 0x9E3779B97F4A7C15ull ^ low * 0xC2B2AE3D27D4EB4Full ^ rest * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

}  // namespace platform::transport
