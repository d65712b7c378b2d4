// The service pass.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/socket/ThreadCpu.h"

namespace platform::transport {

namespace {

// A socket left holding datagrams counts as the endpoint being behind once that has lasted
// this many slices of the share, in which this thread spent at least this share of the time on
// a core (a burst of honest work takes less; a thread that waited for a core did not fall
// behind by its own work)...
constexpr std::int64_t kBusySlices = 5;
constexpr std::int64_t kBusyParts = 1;
constexpr std::int64_t kBusyOutOf = 2;
// ... or, whatever the share, once it has lasted this many.
constexpr std::int64_t kLongBacklogSlices = 10;

// recvmmsg calls per socket in one pass before the timers get their turn; what is left
// is read by the next pass, which the owner starts at once since the socket is readable.
// Reading is cheap next to a pass's other work (the connect requests it raises are paced by
// Handshake), so a pass reads enough that thousands of peers' acks and pongs do not pile up
// in the socket behind one pass's sends.
constexpr int kReceiveRounds = 32;
// A socket still full after this many batches is what a busy endpoint leaves: from there on
// every full batch tells the inbound share, which counts the backlog as it lasts.
constexpr int kBacklogRounds = 4;
// The answers to one socket's reads in a pass (at most one per datagram, and a receive batch
// holds no more datagrams than a send batch) fit in what the sender thread's ring keeps
// beside the peers' flushes.
static_assert(DatagramSender::kReserveSlots >= static_cast<std::size_t>(kReceiveRounds));
// When the next pass comes after one that held peers back (a few batches' send time), and
// how long a pass waits for room before it leaves them to the next.
constexpr std::int64_t kHeldBackRetryMs = 1;
constexpr std::chrono::microseconds kHeldBackWait{1000};

// Clears a flag however the scope ends (a callback may throw through the pass).
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

thread_local NetHost* tServingHost = nullptr;

// Names the host whose pass runs on this thread for the pass's duration.
class ServingScope {
 public:
  explicit ServingScope(NetHost& host) : outer_(tServingHost) { tServingHost = &host; }
  ~ServingScope() { tServingHost = outer_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  NetHost* outer_;
};

}  // namespace

NetHost* NetHost::ServingOnThisThread() { return tServingHost; }

void NetHost::FailStart(std::string error) {
  send_.Stop();
  lastError_ = std::move(error);
  socket4_.Close();
  socket6_.Close();
  localPort_ = 0;
  running_ = false;
}

std::int64_t NetHost::Service(bool full) {
  Entry entry(*this);
  ServicePass(full);
  // Requests left for the next pass's share are due at once.
  if (handshake_.HasWaiting()) return Now();
  // Peers held back for the sender thread are served again once it has caught up a little.
  if (send_.HeldBack()) return Now() + kHeldBackRetryMs;
  return lastFullUpdateMs_ + options_.updateIntervalMs;
}

void NetHost::Flush() {
  Entry entry(*this);
  if (inService_) return;
  FlushDirty(Now());
  SendBatches();
}

std::array<int, 2> NetHost::SocketFds() const {
  Entry entry(*this);
  return {socket4_.Fd(), socket6_.Fd()};
}

void NetHost::ServicePass(bool full) {
  // A callback that serves the endpoint again would reuse the receive slots it reads from.
  if (inService_ || !running_) return;
  FlagScope scope(inService_);
  ServingScope serving(*this);
  send_.BeginPass();
  handshake_.BeginPass();
  ReceiveFrom(socket4_);
  ReceiveFrom(socket6_);
  handshake_.RaiseWaiting();
  EndCutOffPeers();
  log_.ReportRefusals(stats_);
  log_.ReportInbound(stats_, Now());
  Update(full);
  // Peers held back for the sender thread: wait a little for its ring to have room, then serve
  // them, rather than a pass for every few datagrams that come in meanwhile. The sockets are
  // read again at most kHeldBackWait later (a millisecond of input is far below their buffers).
  if (send_.WaitForRoom(kHeldBackWait)) Update(false);
  SendBatches();
}

void NetHost::ReadAhead() {
  // Only between the raises of a pass; ReceiveFrom() refuses a read inside a read.
  if (!inService_ || !running_) return;
  ReceiveFrom(socket4_);
  ReceiveFrom(socket6_);
}

void NetHost::ReceiveFrom(UdpSocket& socket) {
  if (!socket.IsOpen() || !receive_ || receiving_) return;
  FlagScope reading(receiving_);
  auto& backlog = backlogs_[&socket == &socket6_ ? 1 : 0];
  std::int64_t& drained = &socket == &socket6_ ? drained6Ms_ : drained4Ms_;
  for (int round = 0; round < kReceiveRounds; ++round) {
    const std::size_t count = receive_->Receive(socket);
    handshake_.NoteRead();
    const std::int64_t now = Now();
    if (count > 0) receivedMs_ = now;
    if (count == receive_->Capacity()) send_.NoteFullRead();
    // A short batch emptied the socket: everything that reached it until now has been read.
    if (count < receive_->Capacity()) drained = now;
    for (std::size_t i = 0; i < count && running_; ++i) {
      ProcessDatagram(receive_->Data(i), receive_->From(i));
    }
    if (count < receive_->Capacity()) {
      // The batch emptied the socket, but the answers to its connect requests may have taken
      // long: what reached the socket meanwhile is read now, not after the rest of the pass.
      if (handshake_.ReadDue() && round + 1 < kReceiveRounds) continue;
      backlog.sinceMs = kNoBacklog;
      return;
    }
    if (round + 1 >= kBacklogRounds) NoteBacklog(backlog);
  }
}

void NetHost::NoteBacklog(Backlog& backlog) {
  // The socket still holds datagrams after a full pass. A burst that the next passes clear
  // is no reason to refuse anyone, nor is a socket that filled while this thread waited for a
  // core.
  const std::int64_t now = Now();
  // Found behind, it stays so until a pass empties the socket.
  if (backlog.sinceMs != kNoBacklog && backlog.behind) return inbound_.Share().NoteBehind(now);
  const std::int64_t cpuUs = ThreadCpuUs();
  if (backlog.sinceMs == kNoBacklog) {
    backlog = {now, now, cpuUs, false};
    return;
  }
  const std::int64_t windowMs = now - backlog.windowMs;
  if (windowMs < kBusySlices * inbound_.Share().SliceMs()) return;
  const bool busy = (cpuUs - backlog.cpuUs) * kBusyOutOf >= windowMs * 1000 * kBusyParts;
  if (busy || now - backlog.sinceMs >= kLongBacklogSlices * inbound_.Share().SliceMs()) {
    backlog.behind = true;
    inbound_.Share().NoteBehind(now);
  }
  backlog.windowMs = now;
  backlog.cpuUs = cpuUs;
}

void NetHost::NoteEmptySockets() {
  const std::int64_t now = Now();
  for (auto [socket, drained] : {std::pair{&socket4_, &drained4Ms_}, {&socket6_, &drained6Ms_}}) {
    if (!socket->IsOpen()) continue;
    pollfd p{socket->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) *drained = now;
  }
}

std::int64_t NetHost::ReadThroughMs(std::int64_t now) const {
  std::int64_t through = now;
  if (socket4_.IsOpen()) through = std::min(through, drained4Ms_);
  if (socket6_.IsOpen()) through = std::min(through, drained6Ms_);
  // A socket that never empties (a flood faster than the reads) holds the timeouts back by
  // one more timeout at most, so that dead peers still give their places up.
  return std::max(through, now - options_.disconnectTimeoutMs);
}

void NetHost::SendBatches() {
  FlushMergeOwner();
  send_.SendBatches(socket4_, socket6_, sendFailures_);
  for (const auto& failure : sendFailures_) {
    if (failure.error != EHOSTUNREACH && failure.error != ENETUNREACH) continue;
    if (const auto& peer = peers_.At(failure.tag)) {
      peer->conn_->unreachableErrno = failure.error;
      ScheduleNow(*peer);
    }
  }
  sendFailures_.clear();
  send_.ReleasePeerIds();
}

}  // namespace platform::transport
