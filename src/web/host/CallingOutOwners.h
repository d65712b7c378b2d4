#pragma once

#include <cstddef>

#include "platform/http/Application.h"
#include "platform/http/HttpLimits.h"

namespace web::host {

// Requests one address block (platform::http::AddressBlockKey: an IPv4 /24,
// an IPv6 /48) may have on the lane of handlers that call other hosts, queued
// or running. Sign-in is the lane's only user and anyone may ask for it: a
// network that runs many sign-in loops against a slow authority keeps at most
// this many of the lane's places, so a sign-in from any other network still
// finds a thread, and the block still runs six sources' callbacks at their cap.
inline constexpr std::size_t kMaxCallingOutPerBlock = 24;
static_assert(kMaxCallingOutPerBlock < platform::http::kCallingOutHandlerThreads,
              "one block must leave threads of the lane to every other caller");

// Owners by the address block; past the bound, 503 with "Retry-After" and
// {"Code":"Server.Busy"} as for a full lane, logged under "RateLimiting" at
// most once per platform::http::kBusyLogInterval with the count of the others.
platform::http::Application::CallingOutOwners CallingOutOwnersPolicy();

}  // namespace web::host
