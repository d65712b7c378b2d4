#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/transport/EndpointIndex.h"
#include "platform/transport/NetPeer.h"

namespace platform::transport {

// The host's listed peers, each one record found three ways: by remote endpoint (every
// received datagram), by id (timers, send failures, the handles callbacks are given) and in
// the order they were added (FirstPeer() is the newest). One Add() and one Remove() keep the
// three in step and hand out the ids: a freed id is reused oldest first, but only after
// ReleaseIds(), once the datagrams built meanwhile have left (a send failure names its peer
// by id), so no id stands for two connections while anything of the first is pending.
// Guarded by the host's owner.
class PeerTable {
 public:
  // The id the next Add() takes.
  std::int32_t NextId() const { return freeIds_.empty() ? nextId_ : freeIds_.front(); }
  // Lists a peer made with NextId(), whose endpoint is not listed.
  void Add(std::shared_ptr<NetPeer> peer);
  // Unlists the peer and hands back its handle, which may be the last; null when it is not
  // listed (removed already, or a refusal's).
  std::shared_ptr<NetPeer> Remove(const NetPeer& peer);
  // Forgets every peer; the ids start again from 0.
  void Clear();
  // The ids removed since the last call may be taken again.
  void ReleaseIds();
  // Serial of the next connection or refusal; never reused (FirstPeer() orders by it).
  std::uint64_t TakeSerial() { return nextSerial_++; }

  NetPeer* Find(const Endpoint& endpoint) const { return byEndpoint_.Find(endpoint); }
  // The listed handle of the peer, or null when it is not listed: a removed peer, a refused
  // request's. Found by id, without hashing its endpoint.
  const std::shared_ptr<NetPeer>* Listed(const NetPeer& peer) const {
    const auto id = static_cast<std::size_t>(peer.Id());
    if (peer.Id() < 0 || id >= byId_.size() || byId_[id].get() != &peer) return nullptr;
    return &byId_[id];
  }
  // The peer holding the id, or null.
  const std::shared_ptr<NetPeer>& At(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= byId_.size()) return kNone;
    return byId_[static_cast<std::size_t>(id)];
  }
  // Oldest first.
  const std::vector<std::shared_ptr<NetPeer>>& InOrder() const { return inOrder_; }
  std::size_t Size() const { return inOrder_.size(); }

 private:
  // What At() answers for a free id; constant-initialised, so reading it costs no guard.
  static inline const std::shared_ptr<NetPeer> kNone{};

  EndpointIndex byEndpoint_;
  std::vector<std::shared_ptr<NetPeer>> inOrder_;
  // A deque, so that growing it leaves the handles a callback was given where they are.
  std::deque<std::shared_ptr<NetPeer>> byId_;
  std::deque<std::int32_t> freeIds_;
  std::vector<std::int32_t> releasedIds_;
  std::int32_t nextId_ = 0;
  std::uint64_t nextSerial_ = 1;
};

}  // namespace platform::transport
