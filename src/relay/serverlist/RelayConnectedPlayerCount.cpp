/*
 * Hands CountPeers to the network scheduler, blocks until the relay thread has run it, and
 * translates the scheduler's exceptions into the two kinds the interface promises.
 */
#include "relay/serverlist/RelayConnectedPlayerCount.h"

#include <fmt/format.h>

#include "platform/http/HttpPoster.h"

namespace relay::serverlist {
namespace {

std::int32_t CountPeers(IRelayServerNetworkThreadContext&, const PeerManager* peers) {
  return peers->ConnectedPeerCount();
}

}  // namespace

std::int32_t RelayConnectedPlayerCount::ReadConnectedPlayerCount(
    std::stop_token cancel, std::chrono::milliseconds timeout) {
  try {
    return scheduler_.RunSynchronouslyWithin(multiplayer::WaitLimit{timeout, cancel}, &CountPeers,
                                             &peers_);
  } catch (const multiplayer::SchedulerWaitAbandonedError&) {
    // An abandoned wait means either a timeout or a stop, and the token tells which.
    if (cancel.stop_requested()) throw platform::http::OperationCanceled();
    throw std::runtime_error(fmt::format(
        "The relay thread did not report the player count within {} ms.", timeout.count()));
  } catch (const multiplayer::SchedulerStoppedError&) {
    // A requested stop takes precedence, so an ordinary shutdown is reported as a cancellation and
    // not as a failure.
    if (cancel.stop_requested()) throw platform::http::OperationCanceled();
    throw std::runtime_error("The relay thread stopped before it reported the player count.");
  }
}

}  // namespace relay::serverlist
