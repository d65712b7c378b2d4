#pragma once

#include <cstddef>
#include <vector>

#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

class NetPeer;

// The host's peers by remote endpoint, looked up for every received datagram: an open-
// addressing table (linear probing, at most half full) whose slot holds the endpoint and the
// peer, so a lookup reads one slot where a node-based map reads a bucket and a node. It does
// not own the peers (PeerTable, whose endpoint index it is, does).
class EndpointIndex {
 public:
  NetPeer* Find(const Endpoint& endpoint) const;
  // Adds the entry, or points an existing one at `peer`.
  void Insert(const Endpoint& endpoint, NetPeer* peer);
  // Removes the entry if it names `peer`; false when there is none such.
  bool Erase(const Endpoint& endpoint, const NetPeer* peer);
  void Clear();
  std::size_t Size() const { return size_; }

 private:
  struct Slot {
    Endpoint endpoint;
    NetPeer* peer = nullptr;  // null: free
  };

  std::size_t Home(const Endpoint& endpoint) const { return EndpointHash{}(endpoint)&mask_; }
  void Grow();

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace platform::transport
