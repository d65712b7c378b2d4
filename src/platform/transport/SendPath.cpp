#include "platform/transport/SendPath.h"

#include "platform/transport/NetPeer.h"
#include "platform/transport/PeerTable.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/socket/ThreadCpu.h"
#include "platform/transport/socket/UdpSocket.h"

namespace platform::transport {

namespace {

// The owner's busy share is measured over windows of this length...
constexpr std::int64_t kBusyWindowMs = 50;
// ... and counts as busy from this share of the window on a core (per cent), and still while
// at least the lower share once it was (the thread's sends it hands over no longer count).
// Beneath it the owner has time to spare for its own sends, which cost it less than a
// hand-over costs the server.
constexpr std::int64_t kBusyPercent = 40;
constexpr std::int64_t kStillBusyPercent = 25;
static_assert(kStillBusyPercent < kBusyPercent);

}  // namespace

SendPath::SendPath(SendThreadUse use, std::size_t batchCapacity, PeerTable& peers,
                   TransportStatistics& stats)
    : use_(use),
      peers_(peers),
      stats_(stats),
      out4_(std::make_unique<SendBatch>(batchCapacity)),
      out6_(std::make_unique<SendBatch>(batchCapacity)) {
  failures_.reserve(batchCapacity);
  if (use_ != SendThreadUse::Off) sender_ = std::make_unique<DatagramSender>(batchCapacity);
}

SendPath::~SendPath() = default;

bool SendPath::Start(std::string& error) {
  busy_ = false;
  busyWindowMs_ = 0;
  busyCpuUs_ = 0;
  return !sender_ || sender_->Start(error);
}

void SendPath::Stop() {
  if (sender_) {
    sender_->Stop();
    sender_->TakeFailures(failures_);
  }
  // Every batch has left: nothing pending names a removed peer's id.
  failures_.clear();
  peers_.ReleaseIds();
  releaseCount_ = 0;
}

void SendPath::BeginPass() {
  heldBack_ = false;
  fullRead_ = false;
  if (use_ == SendThreadUse::WhileBehind) UpdateBusy();
}

void SendPath::UpdateBusy() {
  // Real time, not the host's clock (which tests step): the share is of the thread's time.
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t windowMs = nowMs - busyWindowMs_;
  if (busyWindowMs_ != 0 && windowMs < kBusyWindowMs) return;
  const std::int64_t cpuUs = ThreadCpuUs();
  if (busyWindowMs_ != 0) {
    const std::int64_t percent = (cpuUs - busyCpuUs_) / (windowMs * 10);
    busy_ = percent >= (busy_ ? kStillBusyPercent : kBusyPercent);
  }
  busyWindowMs_ = nowMs;
  busyCpuUs_ = cpuUs;
}

bool SendPath::HandOver() const {
  if (!ThreadRunning()) return false;
  switch (use_) {
    case SendThreadUse::Off:
      return false;
    case SendThreadUse::Always:
      return true;
    case SendThreadUse::WhileBehind:
      // What is still in the ring goes first: a batch sent here now could overtake it.
      return (fullRead_ && busy_) || sender_->Sent() != sender_->Handed();
  }
  return false;
}

void SendPath::Add(std::span<const std::uint8_t> datagram, const Endpoint& to, std::int32_t tag,
                   UdpSocket& socket) {
  auto& batch = to.IsV6() ? out6_ : out4_;
  batch->Add(datagram, to, tag);
  if (batch->Full()) SendNow(batch, socket, failures_);
}

void SendPath::SendNow(std::unique_ptr<SendBatch>& batch, UdpSocket& socket,
                       std::vector<SendBatch::Failure>& failures) {
  if (batch->Empty()) return;
  if (socket.IsOpen() && HandOver()) return sender_->Hand(batch, socket.Fd());
  batch->Send(socket, failures);
}

void SendPath::SendBatches(UdpSocket& socket4, UdpSocket& socket6,
                           std::vector<SendBatch::Failure>& failures) {
  failures.insert(failures.end(), failures_.begin(), failures_.end());
  failures_.clear();
  SendNow(out4_, socket4, failures);
  SendNow(out6_, socket6, failures);
  if (ThreadRunning()) sender_->TakeFailures(failures);
}

void SendPath::HoldBack(const std::vector<std::shared_ptr<NetPeer>>& peers, std::size_t from) {
  for (std::size_t i = from; i < peers.size(); ++i) peers_.MarkDirty(*peers[i]);
  NoteHeldBack();
}

void SendPath::NoteHeldBack() {
  stats_.sendFlushesHeldBack++;
  heldBack_ = true;
}

bool SendPath::WaitForRoom(std::chrono::microseconds limit) {
  if (!heldBack_ || !ThreadRunning() || !sender_->WaitForRoom(limit)) return false;
  heldBack_ = false;
  return true;
}

void SendPath::ReleasePeerIds() {
  // Nothing handed over is pending: nothing built so far can name a removed peer's id.
  if (!ThreadRunning() || (releaseCount_ == 0 && sender_->Reclaimed() >= sender_->Handed())) {
    releaseCount_ = 0;
    return peers_.ReleaseIds();
  }
  // Handed over: the ids removed until now may be named by the batches handed until now, and
  // go back once those have left and their failures have been read (SendBatches()).
  if (releaseCount_ > 0 && sender_->Reclaimed() >= releaseAfter_) {
    peers_.ReleaseIds(releaseCount_);
    releaseCount_ = 0;
  }
  if (releaseCount_ == 0 && peers_.ReleasedCount() > 0) {
    releaseCount_ = peers_.ReleasedCount();
    releaseAfter_ = sender_->Handed();
    if (sender_->Reclaimed() >= releaseAfter_) {
      peers_.ReleaseIds(releaseCount_);
      releaseCount_ = 0;
    }
  }
}

}  // namespace platform::transport
