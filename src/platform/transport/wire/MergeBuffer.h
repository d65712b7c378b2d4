#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Limits.h"

namespace platform::transport {

class NetPeer;

// Small packets of one peer collected while it is served and sent as one Merged datagram.
// The host has one: it is handed over, flushed, when another peer's packets come.
class MergeBuffer {
 public:
  // The peer whose packets it holds, or null.
  NetPeer* Owner() const { return owner_; }
  bool Holds(const NetPeer& peer) const { return owner_ == &peer; }
  // Whether a packet of `size` bytes fits beside what it holds.
  bool Fits(std::size_t size) const { return size_ + kMergeEntryOverhead + size <= kMtu; }
  // Adds a packet of `peer` that fits; it then holds the peer's packets.
  void Append(NetPeer& peer, std::span<const std::uint8_t> packet);
  // What leaves for what it holds: a lone packet as it is, more in one Merged datagram of
  // the owner's numbering and connection number; empty when it holds nothing.
  std::span<const std::uint8_t> Datagram(Dialect dialect, std::uint8_t connectionNumber);
  // Forgets what it holds.
  void Clear() {
    size_ = kMergeHeaderSize;
    count_ = 0;
    owner_ = nullptr;
  }
  // Forgets what it holds for the peer (its connection ended).
  void Drop(const NetPeer& peer) {
    if (Holds(peer)) Clear();
  }

 private:
  std::array<std::uint8_t, kMtu> bytes_{};
  std::size_t size_ = kMergeHeaderSize;
  int count_ = 0;
  NetPeer* owner_ = nullptr;
};

}  // namespace platform::transport
