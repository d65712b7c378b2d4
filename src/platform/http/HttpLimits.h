#pragma once

#include <chrono>
#include <cstddef>

namespace platform::http {

// Defaults in line with what mature HTTP servers ship: generous enough for the
// admin panel and save uploads, small enough that one client cannot pin memory.
inline constexpr std::size_t kMaxRequestHeaderBytes = 32 * 1024;
// The largest body any route may take (the save uploads, streamed to disk).
inline constexpr std::size_t kMaxRequestBodyBytes = 30'000'000;
// A JSON body is read whole into memory; the records of this API are small.
inline constexpr std::size_t kMaxBufferedBodyBytes = 1024 * 1024;
// All bodies read whole into memory at one time, across every connection; a
// request that would pass it is answered 503 instead of growing the process.
inline constexpr std::size_t kMaxBufferedBodyBytesInFlight = 16 * 1024 * 1024;
// Of that, the bodies of requests without a signed-in user (or game ticket)
// may hold this much, so that the rest stays for those that have one. The
// first kUncountedAnonymousBodyBytes of each body count against the whole
// budget only: a small anonymous body (the owner's setup PIN) still gets in
// while held large ones fill their share, and filling the rest with small
// ones takes thousands of them (the cap of bodies in flight per source).
inline constexpr std::size_t kMaxAnonymousBufferedBodyBytesInFlight = 8 * 1024 * 1024;
inline constexpr std::size_t kUncountedAnonymousBodyBytes = 4 * 1024;
// Room for a full server's restart (the relay takes 4,096 players, each may
// hold a connect and a download at once) below the busy mark, with the admin
// panel beside them. A connection waiting for its head costs about 9 KiB of
// the process's memory (measured: the connection with its parser, timer and
// listing, and the first read's buffer) and the kernel's socket beside it,
// so the whole cap of waiting connections stays near 150 MiB. Lowered at
// start to what the descriptor limit allows.
inline constexpr std::size_t kMaxConnections = 16384;
// One source address may hold this many connections at once; the admin panel
// and a game client need a handful each.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// From the busy mark, of those, this many may be waiting for (the rest of)
// their first request head: a source cannot hold the cap with heads it never
// finishes. Below the busy mark the players of one address (a shared
// network) and a client opening many connections at once all get in.
inline constexpr std::size_t kMaxIncompleteHeadsPerAddress = 32;
// Descriptors kept free of connections for files, the database, logs and the
// relay; each connection may also hold one open file (a download).
inline constexpr std::size_t kReservedDescriptors = 64;
inline constexpr std::size_t kDescriptorsPerConnection = 2;
inline constexpr std::size_t kMaxConcurrentStreams = 256;
// Headers must arrive within this time of the connection's wait for them.
inline constexpr std::chrono::seconds kRequestHeadersTimeout{30};
// From this share of the connection cap on (busy): each new connection
// displaces the oldest connection that has sent nothing yet, once it has
// waited kDisplaceHeadlessAfter (long enough for an honest client whose first
// segment was lost and resent once); a first head must come within
// kBusyFirstHeadTimeout and a kept-alive connection's next one within
// kBusyHeadersTimeout, or the connection is closed. Below the cap a
// connection whose first bytes have arrived is not displaced (however busy
// the I/O threads are that have yet to parse them); the first-head timeout
// bounds it.
// At the cap a newcomer takes the place of the oldest connection whose head
// has begun and is still incomplete once it has waited
// kDisplaceStartedHeadAtCapAfter, or else of the oldest silent one that has
// waited kDisplaceHeadlessAtCapAfter; only when there is none is it refused.
// Heads that never finish then hold their places only as long as newcomers
// leave them, and an honest head, sent at once or after a resend, gets in.
// The room above the busy mark takes a burst of newcomers while the displaced
// close. A displaced connection, and one refused at a cap, is told 503 with
// Retry-After before it is closed.
inline constexpr std::size_t kBusyConnectionsPercent = 75;
inline constexpr std::chrono::seconds kBusyFirstHeadTimeout{2};
inline constexpr std::chrono::seconds kBusyHeadersTimeout{3};
inline constexpr std::chrono::milliseconds kDisplaceHeadlessAfter{1000};
inline constexpr std::chrono::milliseconds kDisplaceHeadlessAtCapAfter{50};
inline constexpr std::chrono::milliseconds kDisplaceStartedHeadAtCapAfter{0};
// A newcomer that takes a displaced connection's place is counted before the
// displaced one has gone: at most this share of the cap (in 1/64ths) above it.
inline constexpr std::size_t kDisplacedInFlightPer64 = 4;
// A body must keep coming at this rate once the grace period after its
// headers is over (the rate mature servers use); a slower one gets 408.
inline constexpr std::size_t kMinRequestBodyBytesPerSecond = 240;
inline constexpr std::chrono::seconds kRequestBodyGracePeriod{5};
// And it must keep arriving: a body that makes no progress for this long gets
// 408, whatever it sent before (a burst would otherwise have bought minutes
// of stall at the rate above, holding its memory and connection).
inline constexpr std::chrono::seconds kRequestBodyStallTimeout{5};
// An idle keep-alive connection is closed after this.
inline constexpr std::chrono::seconds kKeepAliveTimeout{120};
// One response write (a header block or one chunk of a body) must drain in this time.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// A response that did not read its request body is sent, then the rest of the
// body is read and dropped for at most this long (and this much) before the
// connection closes, so the client sees the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr std::size_t kLingerMaxBytes = 4 * 1024 * 1024;
// The per-connection buffer of a file download and of a pushed stream.
inline constexpr std::size_t kResponseChunkBytes = 64 * 1024;
inline constexpr std::size_t kPushBufferBytes = 32 * 1024;
// A pushed stream woken again within this time is served once for all the
// wakes: a busy log (a line per player of a restart's burst) then costs each
// subscriber one write per interval instead of one per line, and the writer
// of the lines no more than a flag per subscriber.
inline constexpr std::chrono::milliseconds kPushCoalesceDelay{25};
// Handlers that may wait (for the relay thread, an outgoing call, the
// database or the disk) run on a pool of their own, so that they never hold
// the I/O threads that serve every other route. None waits for a client: a
// request body is read by its connection and handed over as it arrives.
inline constexpr std::size_t kWaitingHandlerThreads = 16;
// Every connection of a full server may wait in the queue at once (a restart
// brings all its players to the connect step together); a connection has at
// most one request in flight, so within the connection cap nothing is refused.
inline constexpr std::size_t kMaxQueuedHandlers = kMaxConnections;
// Handlers that wait on another host (the sign-in's checks of the sign-on
// authority and its token exchange, each up to its own timeout) run on a lane
// of their own, so that a slow or silent host holds none of the threads above
// and no route that answers from this server queues behind it. The lane runs
// eight sources' sign-in callbacks at their cap at once; its queue takes a
// burst of logins (most are answered from the last check of the authority at
// once) while those run. Beyond that a call is refused busy at once.
inline constexpr std::size_t kCallingOutHandlerThreads = 32;
inline constexpr std::size_t kMaxQueuedCallingOutHandlers = 256;
// An answer a handler gives after it returned (Response::Later: a write
// waiting for its disk sync, which its own layer bounds at seconds) holds its
// connection but no thread; one that has not come within this is a fault,
// answered 500, and the connection closes.
inline constexpr std::chrono::seconds kMaxLaterAnswerWait{60};
// What a request refused for a busy server (a full queue, the bodies'
// memory, the streams, a connection cap) is told to wait, and how often each
// kind of refusal is logged (one line with the count of the others).
inline constexpr std::chrono::seconds kBusyRetryAfter{1};
inline constexpr std::chrono::seconds kBusyLogInterval{10};
// After EMFILE/ENFILE the acceptor rests this long; the failure is logged at
// most once per kAcceptErrorLogInterval.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
inline constexpr std::chrono::seconds kAcceptErrorLogInterval{10};
inline constexpr std::size_t kMaxRouteSegments = 64;
inline constexpr std::size_t kMaxQueryParameters = 256;
inline constexpr std::size_t kMaxCookies = 128;
// Outgoing client defaults.
inline constexpr std::size_t kDefaultClientMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{10'000};

// The log category of this layer; the logging pipeline raises it like the
// web framework categories.
inline constexpr const char* kLogCategory = "platform.http";

static_assert(kMaxRequestHeaderBytes < kMaxBufferedBodyBytes);
static_assert(kMaxBufferedBodyBytes <= kMaxRequestBodyBytes);
static_assert(kMaxBufferedBodyBytes <= kMaxBufferedBodyBytesInFlight);
static_assert(kMaxConnectionsPerAddress <= kMaxConnections);
static_assert(kBusyHeadersTimeout < kRequestHeadersTimeout);
static_assert(kDisplaceHeadlessAtCapAfter <= kDisplaceHeadlessAfter);
static_assert(kDisplaceHeadlessAfter < kBusyFirstHeadTimeout);
static_assert(kDisplaceStartedHeadAtCapAfter <= kDisplaceHeadlessAfter);
static_assert(kMaxIncompleteHeadsPerAddress <= kMaxConnectionsPerAddress);
static_assert(kMaxAnonymousBufferedBodyBytesInFlight + kMaxBufferedBodyBytes <=
              kMaxBufferedBodyBytesInFlight);
static_assert(kUncountedAnonymousBodyBytes < kMaxBufferedBodyBytes);
static_assert(kRequestBodyStallTimeout <= kRequestHeadersTimeout);
static_assert(kBusyConnectionsPercent > 0 && kBusyConnectionsPercent < 100);

}  // namespace platform::http
