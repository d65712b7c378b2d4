/*
 * Maps regions to their names and back by scanning one small constant table, so both directions
 * stay in step.
 */
#include "relay/telemetry/Region.h"

#include <array>
#include <utility>

namespace relay::telemetry {
namespace {

constexpr std::array<std::pair<Region, std::string_view>, 5> kNames{{
    {Region::UsEast, "UsEast"},
    {Region::EastAsia, "EastAsia"},
    {Region::EuWest, "EuWest"},
    {Region::EastAsiaAccelerated, "EastAsiaAccelerated"},
    {Region::Kelvane, "Kelvane"},
}};

}  // namespace

std::optional<std::string_view> RegionName(Region region) {
  for (const auto& [r, name] : kNames) {
    if (r == region) return name;
  }
  // An integer cast to Region, such as 7, matches no row, so callers must handle the empty result.
  return std::nullopt;
}

std::optional<Region> RegionFromName(std::string_view name) {
  for (const auto& [r, n] : kNames) {
    if (n == name) return r;
  }
  return std::nullopt;
}

}  // namespace relay::telemetry
