#pragma once

#include <chrono>
#include <cstddef>

namespace platform::http {

// Defaults in line with what mature HTTP servers ship: generous enough for the
// admin panel and save uploads, small enough that one client cannot pin memory.
inline constexpr std::size_t kMaxRequestHeaderBytes = 32 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 30'000'000;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxConcurrentStreams = 256;
// Headers must arrive within this time of the first byte of a request.
inline constexpr std::chrono::seconds kRequestHeadersTimeout{30};
// A request body must arrive within this time of its headers.
inline constexpr std::chrono::seconds kRequestBodyTimeout{120};
// An idle keep-alive connection is closed after this.
inline constexpr std::chrono::seconds kKeepAliveTimeout{120};
// One response write (a whole response, or one streamed chunk) must drain in this time.
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::size_t kMaxRouteSegments = 64;
inline constexpr std::size_t kMaxQueryParameters = 256;
inline constexpr std::size_t kMaxCookies = 128;
// Outgoing client defaults.
inline constexpr std::size_t kDefaultClientMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{10'000};

// The log category of this layer; the logging pipeline raises it like the
// web framework categories.
inline constexpr const char* kLogCategory = "platform.http";

static_assert(kMaxRequestHeaderBytes < kMaxRequestBodyBytes);

}  // namespace platform::http
