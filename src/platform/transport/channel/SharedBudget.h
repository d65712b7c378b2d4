#pragma once

#include <algorithm>
#include <cstddef>

namespace platform::transport {

// Memory that every peer of one endpoint draws on. A peer may always hold up to `reserve`,
// whatever the others hold, so that no peer's traffic can starve another's; above that it
// may grow to `perPeerLimit` while the endpoint's total stays under `totalLimit`. The total
// therefore never passes totalLimit + peers * reserve. Guarded by the endpoint's owner.
struct SharedBudget {
  std::size_t perPeerLimit = 0;
  std::size_t reserve = 0;
  std::size_t totalLimit = 0;
  std::size_t totalUsed = 0;

  bool Fits(std::size_t peerUsed, std::size_t cost) const {
    if (peerUsed + cost > perPeerLimit) return false;
    return peerUsed + cost <= reserve || totalUsed + cost <= totalLimit;
  }
  // The largest cost Fits grants a peer that uses this much: within its limit, and within its
  // reserve or what the total has left.
  std::size_t Room(std::size_t peerUsed) const {
    if (peerUsed >= perPeerLimit) return 0;
    const std::size_t toReserve = peerUsed < reserve ? reserve - peerUsed : 0;
    const std::size_t toTotal = totalUsed < totalLimit ? totalLimit - totalUsed : 0;
    return std::min(perPeerLimit - peerUsed, std::max(toReserve, toTotal));
  }
  void Take(std::size_t& peerUsed, std::size_t cost) {
    peerUsed += cost;
    totalUsed += cost;
  }
  void Give(std::size_t& peerUsed, std::size_t cost) {
    cost = std::min(cost, peerUsed);
    peerUsed -= cost;
    totalUsed -= std::min(cost, totalUsed);
  }
  void GiveAll(std::size_t& peerUsed) { Give(peerUsed, peerUsed); }
};

}  // namespace platform::transport
