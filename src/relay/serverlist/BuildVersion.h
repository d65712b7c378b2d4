#pragma once

#include <string_view>

namespace relay::serverlist {

// The server build's version (major.minor.build) as announced to the master server list.
inline constexpr std::string_view kBuildVersion = "1.0.0";

}  // namespace relay::serverlist
