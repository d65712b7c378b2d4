#pragma once

#include "multiplayer/IRelaySerializer.h"

namespace multiplayer {

// The built-in types, codes 255 down to 242: map (RelayMap), PlayerId,
// uint8, int16, uint16, int32, int64, float, double, string, bool, byte
// array (std::vector<std::uint8_t>), int32 array (std::vector<std::int32_t>),
// Vector3. Types match exactly: a value of any other type is not registered.
class DefaultRelaySerializerRegistration final : public IRelaySerializerRegistration {
 public:
  // Elements of a byte array and entries of a map: their counts are u16.
  static constexpr std::size_t kMaxCount = 65535;

  void Register(RelaySerializer& serializer) override;
};

}  // namespace multiplayer
