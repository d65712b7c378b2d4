#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::io {

// A 128-bit GUID. `bytes` holds the value in text order (the order of the hex
// digits in "xxxxxxxx-xxxx-..."); the binary form used on the wire is the
// mixed-endian one (first three groups little-endian).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  static Guid Empty() { return {}; }
  // 16 bytes from a cryptographically secure generator, with version 4 bits.
  static Guid NewGuid();
  // Accepts the N, D, B, P and X text forms, trimmed, in any case.
  static std::optional<Guid> TryParse(std::string_view text);
  static Guid FromWireBytes(const std::uint8_t* mixedEndian16);
  void ToWireBytes(std::uint8_t* out16) const;

  bool IsEmpty() const { return *this == Guid{}; }
  // "N": 32 lower-case hex digits.
  std::string ToStringN() const;
  // "D": hyphenated lower-case.
  std::string ToString() const;

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

}  // namespace platform::io

template <>
struct std::hash<platform::io::Guid> {
  std::size_t operator()(const platform::io::Guid& g) const noexcept;
};
