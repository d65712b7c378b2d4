#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/transport/TransportOptions.h"
#include "platform/transport/socket/DatagramBatch.h"
#include "platform/transport/socket/DatagramSender.h"
#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

class NetPeer;
class PeerTable;
class UdpSocket;
struct TransportStatistics;

// Where an endpoint's datagrams leave: the batch of each socket, and whether a full or
// finished batch goes to the kernel on the owner's thread or is handed to the sender thread
// (DatagramSender). The one place that makes that choice (TransportOptions::sendThread):
//  - Off: the owner makes every send call.
//  - WhileBehind: the owner sends, except in the passes that find it behind (a receive batch
//    came back full while the owner's own thread has been busy for a good share of the recent
//    time): those hand their batches over, so that the owner goes back to reading. Sending on
//    the owner merges as much as it can (a peer is flushed once per pass, after the pass's
//    reads) and wakes no other thread, so it costs the least CPU per message and adds no
//    latency; a thread pays for itself only where the owner would otherwise fall behind.
//  - Always: every batch is handed over (tests of the thread, comparisons).
// Once a batch is handed, later ones follow it through the thread until it has sent them
// all, so every peer's datagrams keep their order whichever way they leave.
//
// While the thread is far behind, the owner leaves its peers' flushes for a later pass
// (HasRoom(), HoldBack()) rather than waiting for it. A removed peer's id goes back to the
// table only once no datagram built before its removal can be pending (ReleasePeerIds()):
// a send failure names its peer by id.
//
// Only the owner calls the members (a gate's lock orders the calls of several threads).
class SendPath {
 public:
  SendPath(SendThreadUse use, std::size_t batchCapacity, PeerTable& peers,
           TransportStatistics& stats);
  ~SendPath();
  SendPath(const SendPath&) = delete;
  SendPath& operator=(const SendPath&) = delete;

  // Starts the sender thread when the use asks for one; false, with `error`, when it cannot.
  bool Start(std::string& error);
  // Sends what was handed and ends the thread, before the sockets close; every removed
  // peer's id goes back.
  void Stop();

  // A service pass begins on the owner's thread.
  void BeginPass();
  // A receive batch of the pass came back full: more was waiting than one read takes.
  void NoteFullRead() { fullRead_ = true; }

  // Queues the datagram for `socket` (open); a batch that fills leaves at once.
  void Add(std::span<const std::uint8_t> datagram, const Endpoint& to, std::int32_t tag,
           UdpSocket& socket);
  // Sends (or hands over) what both batches hold, and appends to `failures` what the sockets
  // refused of what has left so far.
  void SendBatches(UdpSocket& socket4, UdpSocket& socket6,
                   std::vector<SendBatch::Failure>& failures);

  // False while the thread is so far behind that another peer's flush could find its ring
  // full: the pass then leaves the remaining peers' sends in their own queues for a later
  // pass. Always true while the owner sends.
  bool HasRoom() { return !ThreadRunning() || sender_->HasRoom(); }
  // Lists `peers` from `from` on for the next pass, and notes the pass as held back.
  void HoldBack(const std::vector<std::shared_ptr<NetPeer>>& peers, std::size_t from);
  void NoteHeldBack();
  // Whether the pass under way left peers' flushes for a later one.
  bool HeldBack() const { return heldBack_; }
  // Waits up to `limit` for HasRoom(); whether the pass may serve the peers it held back.
  bool WaitForRoom(std::chrono::microseconds limit);

  // The ids of removed peers whose datagrams can no longer be pending go back to the table.
  void ReleasePeerIds();

  // Batches handed to the thread, and the times the owner found its ring full and waited.
  std::uint64_t Handed() const { return sender_ ? sender_->Handed() : 0; }
  std::uint64_t FullWaits() const { return sender_ ? sender_->FullWaits() : 0; }

 private:
  bool ThreadRunning() const { return sender_ && sender_->Running(); }
  // Whether the batch leaving now goes to the thread.
  bool HandOver() const;
  void SendNow(std::unique_ptr<SendBatch>& batch, UdpSocket& socket,
               std::vector<SendBatch::Failure>& failures);
  // Whether the owner's thread has been busy for a good share of the time lately (sampled
  // once a window).
  void UpdateBusy();

  const SendThreadUse use_;
  PeerTable& peers_;
  TransportStatistics& stats_;
  std::unique_ptr<SendBatch> out4_;
  std::unique_ptr<SendBatch> out6_;
  // Failures of the batches that filled within a pass, until SendBatches() hands them on.
  std::vector<SendBatch::Failure> failures_;
  std::unique_ptr<DatagramSender> sender_;
  bool heldBack_ = false;
  bool fullRead_ = false;
  // WhileBehind: whether the owner's thread counts as busy, and the window being measured
  // (its start on the steady clock and the thread's CPU time then).
  bool busy_ = false;
  std::int64_t busyWindowMs_ = 0;
  std::int64_t busyCpuUs_ = 0;
  // The ids removed before a mark wait for the batches handed until then to have left
  // (releaseAfter_: the sender's count of batches handed then; releaseCount_ of them).
  std::uint64_t releaseAfter_ = 0;
  std::size_t releaseCount_ = 0;
};

}  // namespace platform::transport
