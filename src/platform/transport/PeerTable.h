#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "platform/transport/EndpointIndex.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/PeerSchedule.h"

namespace platform::transport {

// The host's listed peers, each one record found three ways: by remote endpoint (every
// received datagram), by id (timers, send failures, the handles callbacks are given) and in
// the order they were added (FirstPeer() is the newest), with what the host keeps about each:
// when it is next due (the schedule), whether its connection ended and it only lingers for
// late packets, and whether it waits to be served or cut off. One Add() and one Remove() keep
// all of it in step and hand out the ids: a freed id is reused oldest first, but only after
// ReleaseIds(), once the datagrams built meanwhile have left (a send failure names its peer
// by id), so no id stands for two connections while anything of the first is pending.
// Whatever names a peer that is not listed (removed, or a refusal's) is ignored.
// Guarded by the host's owner.
class PeerTable {
 public:
  PeerTable() = default;
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // The id the next Add() takes.
  std::int32_t NextId() const { return freeIds_.empty() ? nextId_ : freeIds_.front(); }
  // Lists a peer made with NextId(), whose endpoint is not listed, due at `dueMs`.
  void Add(std::shared_ptr<NetPeer> peer, std::int64_t dueMs);
  // Unlists the peer and drops every trace of it (its time, its place among the lingering,
  // the peers to serve and those to cut off), and hands back its handle, which may be the
  // last; null when it is not listed.
  std::shared_ptr<NetPeer> Remove(const NetPeer& peer);
  // Forgets every peer; the ids start again from 0.
  void Clear();
  // The ids removed since the last call may be taken again.
  void ReleaseIds();
  // Only the oldest `count` of them (those removed before a mark), for a host whose datagrams
  // leave after its pass; the ids removed waiting to be released.
  void ReleaseIds(std::size_t count);
  std::size_t ReleasedCount() const { return releasedIds_.size(); }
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

  // When the listed peer is next due.
  void Schedule(const NetPeer& peer, std::int64_t dueMs) {
    if (Listed(peer) != nullptr) schedule_.Set(peer.Id(), dueMs);
  }
  // Moves the listed peer's time earlier, never later.
  void Advance(const NetPeer& peer, std::int64_t dueMs) {
    if (Listed(peer) != nullptr) schedule_.Advance(peer.Id(), dueMs);
  }
  // Takes the peer due first off the schedule when it is due at `nowMs`, else null.
  NetPeer* PopDue(std::int64_t nowMs) {
    for (std::int32_t id = schedule_.PopDue(nowMs); id >= 0; id = schedule_.PopDue(nowMs)) {
      if (NetPeer* peer = At(id).get()) return peer;
    }
    return nullptr;
  }

  // The listed peer's connection ended: it stays for late packets until it is removed, and
  // counts among the lingering, oldest first. Once per connection.
  void Linger(const NetPeer& peer);
  // The lingering peer that ended longest ago, or null.
  const std::shared_ptr<NetPeer>* OldestLingering() const {
    return lingering_.empty() ? nullptr : &lingering_.front();
  }
  // Listed peers whose connection is still live (the cap counts these only).
  std::size_t LiveCount() const { return inOrder_.size() - lingering_.size(); }

  // Lists the listed peer among those with something to send, once until TakeDirty().
  void MarkDirty(NetPeer& peer);
  bool HasDirty() const { return !dirty_.empty(); }
  // Swaps the peers marked dirty, in the order they were marked, into `into` (empty), and
  // unmarks them: each may be marked again while they are served.
  void TakeDirty(std::vector<std::shared_ptr<NetPeer>>& into);
  // Lists the listed peer among those to cut off (once per connection: it takes no sends
  // after); false when it is not listed.
  bool MarkCutOff(NetPeer& peer);
  bool HasCutOff() const { return !cutOff_.empty(); }
  // Swaps the peers to cut off into `into` (empty).
  void TakeCutOff(std::vector<std::shared_ptr<NetPeer>>& into);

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
  // Every listed peer by id, at the time it is next due (see NetHost::NextDueMs()).
  PeerSchedule schedule_;
  // Listed peers whose connection ended, oldest first. They stay for late packets until they
  // have been silent for the disconnect timeout, or until their place is needed.
  std::list<std::shared_ptr<NetPeer>> lingering_;
  // Peers with something to send, each once (PeerConnection::dirtyAt); and peers to cut off,
  // each once (PeerConnection::cutOff). A removed peer's place is emptied, not erased, so
  // the others keep their order and their places.
  std::vector<std::shared_ptr<NetPeer>> dirty_;
  std::vector<std::shared_ptr<NetPeer>> cutOff_;
};

}  // namespace platform::transport
