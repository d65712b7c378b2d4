#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "multiplayer/Ids.h"

// The transforms a load client ends with, applied from what it receives as a client written
// from the wire layouts applies it: entity-created and snapshot messages make the entities they
// name and set their values, a delta record changes a known entity and is skipped for an
// unknown one, a delete forgets it. It knows the load's components: the scope components (0,
// 1), hit points (2), transform (3) and note (4). Any thread.
namespace bench {

using Transform = std::array<float, 4>;

class StateView {
 public:
  void OnMessage(std::span<const std::uint8_t> message);
  // How many of `expected` the client does not have with that transform.
  std::size_t Differing(const std::map<multiplayer::NetworkId, Transform>& expected) const;

 private:
  class Applier;
  struct Viewed {
    Transform transform{};
  };
  mutable std::mutex mutex_;
  std::map<multiplayer::NetworkId, Viewed> entities_;
};

}  // namespace bench
