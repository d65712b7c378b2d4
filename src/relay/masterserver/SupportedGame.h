#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/masterserver/MasterServerJson.h"

namespace relay::masterserver {

// The games of the master server's contract; this server hosts Talvor.
enum class SupportedGame : std::int32_t {
  Talvor = 0,
  Vasmere = 1,
};

// The member's name; none for a value without a member.
std::optional<std::string_view> SupportedGameName(SupportedGame game);

// An enumeration value as its member's name, or its number when it has none.
void WriteSupportedGame(MasterServerJsonWriter& writer, SupportedGame game);

}  // namespace relay::masterserver
