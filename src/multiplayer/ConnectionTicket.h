#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"

namespace multiplayer {

// The ticket a game client opens its UDP connection with. A plain GUID value;
// its text form is the 32-digit one without hyphens.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  explicit ConnectionTicket(const platform::io::Guid& value) : value_(value) {}

  const platform::io::Guid& Value() const { return value_; }
  // XOR of the four little-endian 32-bit words of the 16-byte wire layout.
  std::int32_t Hash() const;
  std::string ToString() const { return value_.ToStringN(); }

  // Accepts every standard GUID text form; throws std::invalid_argument on
  // anything else. The pointer overload refuses null, naming "input".
  static ConnectionTicket Parse(std::string_view input);
  static ConnectionTicket Parse(const char* input);

  // u16 16 then the 16 bytes, as every GUID on the relay protocol.
  void Write(platform::io::ByteWriter& writer) const { writer.WriteGuid(value_); }
  static ConnectionTicket Read(platform::io::ByteReader& reader) {
    return ConnectionTicket(reader.ReadGuid());
  }

  friend bool operator==(const ConnectionTicket&, const ConnectionTicket&) = default;
  friend auto operator<=>(const ConnectionTicket&, const ConnectionTicket&) = default;

 private:
  platform::io::Guid value_;
};

}  // namespace multiplayer

template <>
struct std::hash<multiplayer::ConnectionTicket> {
  std::size_t operator()(const multiplayer::ConnectionTicket& t) const noexcept {
    return static_cast<std::uint32_t>(t.Hash());
  }
};
