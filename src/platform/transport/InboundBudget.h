#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/transport/InboundShare.h"
#include "platform/transport/TransportLog.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/channel/SharedBudget.h"
#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

struct PeerConnection;

// What a server takes from its peers: each peer's own budget of messages and bytes a second,
// with a harder limit past which the peer is disconnected, the endpoint's fair share among the
// peers (InboundShare), and the reassembly budget as far as it decides whether a reliable
// packet is taken. It counts, refuses and logs; ending a flooding peer's connection is the
// host's. On the host's owner thread.
class InboundBudget {
 public:
  enum class Verdict { Taken, Refused, Flooding };
  // What a reliable packet counts as.
  struct Count {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

  InboundBudget(const TransportOptions& options, TransportStatistics& stats, TransportLog& log);

  // Counts `messages` and `bytes` of the peer at `now`, with `peers` listed, against its own
  // budget and the endpoint's share: Refused when they must not be taken (a reliable packet
  // waits for its resend, anything else is dropped), Flooding past the harder limit.
  Verdict Admit(PeerConnection& c, const Endpoint& remote, std::size_t messages, std::size_t bytes,
                bool reliable, std::int64_t now, std::size_t peers);
  // What a reliable channel's packet new to its window counts as; none when it must wait for
  // the reassembly budget or is refused (a fragment that cannot be reassembled).
  std::optional<Count> CountReliable(PeerConnection& c, const Endpoint& remote, Dialect dialect,
                                     std::span<const std::uint8_t> packet, SharedBudget& reassembly,
                                     std::int64_t now);
  // An Unreliable packet of `size` bytes inside a Merged container, of a connected peer of its
  // connection number: dropped at the cost of a few counts (true) while the peer's share is
  // spent for the current slice, so that a flood costs little more than reading it; false
  // leaves it to the full path, and so does anything the full path would not refuse.
  bool Shed(PeerConnection& c, std::size_t size, std::int64_t now);

  InboundShare& Share() { return share_; }
  const InboundShare& Share() const { return share_; }

 private:
  const TransportOptions& options_;
  TransportStatistics& stats_;
  TransportLog& log_;
  InboundShare share_;
};

}  // namespace platform::transport
