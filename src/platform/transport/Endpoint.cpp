/*
 * Builds endpoints from loopback constants or address text, and turns them back into text or a
 * hash. Both families share one byte array in network order, an IPv4 address taking its first four
 * bytes, so the family field decides how the array is read.
 */
#include "platform/transport/Endpoint.h"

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
  // inet_pton needs a terminated string, which a string_view does not promise. It takes numeric
  // addresses and resolves no names, so "localhost" yields nullopt.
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
  // The 8 covers two brackets, the colon and five port digits.
  result.reserve(sizeof(text) + 8);
  if (IsV6()) result.push_back('[');
  result.append(text);
  if (IsV6()) result.push_back(']');
  result.push_back(':');
  result.append(std::to_string(port));
  return result;
}

std::size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  // FNV-1a over the fields that make an endpoint.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // The whole array is mixed, including bytes an IPv4 address leaves unused.
  for (auto b : e.address) mix(b);
  mix(static_cast<std::uint8_t>(e.port));
  mix(static_cast<std::uint8_t>(e.port >> 8));
  mix(static_cast<std::uint8_t>(e.family));
  return static_cast<std::size_t>(h);
}

}  // namespace platform::transport
