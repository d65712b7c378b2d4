#pragma once

#include <string>

namespace relay::telemetry {

// A status as its reason phrase in one PascalCase word ("NotFound", "TooManyRequests"), or
// its number when it has no standard phrase.
std::string HttpStatusName(int statusCode);

}  // namespace relay::telemetry
