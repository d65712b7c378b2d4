#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::transport {

// A UDP address and port, IPv4 or IPv6. Peers are keyed by it.
struct Endpoint {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first 4 bytes; the rest stay zero so equality and hashing see one value.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t scopeId = 0;

  static Endpoint Loopback4(std::uint16_t port);
  static Endpoint Loopback6(std::uint16_t port);
  // "1.2.3.4" or "::1" (no brackets) with a port; none when the text is not an address.
  static std::optional<Endpoint> Parse(std::string_view address, std::uint16_t port);

  bool IsV6() const { return family == Family::V6; }
  // "127.0.0.1:9050" or "[::1]:9050".
  std::string ToString() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const noexcept;
};

}  // namespace platform::transport
