#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace relay::telemetry {

// Hosting regions of the master server's contract.
enum class Region : std::int32_t {
  UsEast = 0,
  EastAsia = 1,
  EuWest = 2,
  EastAsiaAccelerated = 3,
  Kelvane = 4,
};

std::optional<std::string_view> RegionName(Region region);
// The member named exactly `name`; none otherwise.
std::optional<Region> RegionFromName(std::string_view name);

}  // namespace relay::telemetry
