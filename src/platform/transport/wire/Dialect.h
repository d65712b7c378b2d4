#pragma once

#include <cstdint>
#include <string_view>

namespace platform::transport {

// The two packet-property numberings that share protocol id 13. The 2.x numbering inserted
// ReliableMerged at 2 and moved every later property up by one.
enum class Dialect : std::uint8_t { V1 = 1, V2 = 2 };

std::string_view DialectName(Dialect dialect);

}  // namespace platform::transport
