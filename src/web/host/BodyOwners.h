#pragma once

#include <chrono>
#include <cstddef>

#include "platform/http/Application.h"

namespace web::host {

// Request bodies one owner may have in flight at a time. A source address
// (IPv6 by its /64) may be many players behind one router, each sending its
// world and its player save; one user or ticket subject needs two at most,
// and a few more cover a retry while the server has not yet noticed the
// connection it replaces is gone.
inline constexpr std::size_t kMaxBodiesInFlightPerSource = 32;
inline constexpr std::size_t kMaxBodiesInFlightPerUser = 4;
inline constexpr std::chrono::seconds kBodiesInFlightRetryAfter{5};
// At most one refusal line per this interval, with the count of the others.
inline constexpr std::chrono::seconds kBodiesRefusedLogInterval{10};

// Owners by the source key and the user's GUID (signed-in or game ticket);
// past a bound, 429 with "Retry-After" and {"Code":"RateLimit.Exceeded"},
// logged under "RateLimiting" on a capped path.
platform::http::Application::BodyOwners BodyOwnersPolicy();

}  // namespace web::host
