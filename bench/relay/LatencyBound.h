#pragma once

#include "platform/transport/TransportOptions.h"

namespace bench {

// The latency-bound rows, where few messages are in flight and each waits for the one before:
// two clients exchanging ReliableOrdered area events with at most 16 in flight, and one client
// with one echo RPC in flight. Each round runs the bare transport, the relay with `chosen` send
// calls and the relay sending inline (those two in turn, either first), and prints each row's
// rate, the chosen path's ratio to inline's and to the bare transport's, and whether the
// chosen path stays within `targetRatio` of inline in the median round (and in every round). `seconds` measured after
// `warmup` each; `clientThreads` drive the pair.
int RunLatencyBound(int rounds, double seconds, double warmup, int clientThreads,
                    platform::transport::SendThreadUse chosen, double targetRatio);

}  // namespace bench
