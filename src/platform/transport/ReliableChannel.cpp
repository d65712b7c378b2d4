#include "platform/transport/ReliableChannel.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/transport/PacketProperty.h"
#include "platform/transport/Packets.h"
#include "platform/transport/Sequence.h"
#include "platform/transport/WireBytes.h"

namespace platform::transport {

namespace {

bool BitSet(std::span<const std::uint8_t> bits, std::uint16_t sequence) {
  const int index = sequence % kWindowSize;
  return (bits[static_cast<std::size_t>(index / 8)] & (1u << (index % 8))) != 0;
}

void SetBit(std::array<std::uint8_t, kWindowSize / 8>& bits, std::uint16_t sequence, bool on) {
  const int index = sequence % kWindowSize;
  auto& byte = bits[static_cast<std::size_t>(index / 8)];
  const auto mask = static_cast<std::uint8_t>(1u << (index % 8));
  byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
}

// Packets in flight up to this size are held at their own size; the slot keeps that much
// storage for the next one, so steady traffic allocates nothing. A larger one keeps a pooled
// buffer (at most a window of them per channel).
constexpr std::size_t kSmallPacketSize = 256;

// What a packet in flight holds against the peer's queued budget.
constexpr std::size_t InFlightBytes(std::size_t size) {
  return size <= kSmallPacketSize ? size : sizeof(PacketBuffer);
}

}  // namespace

void ReliableChannel::Enqueue(PacketPtr packet) {
  PacketPool discard;
  outgoing_.Push(std::move(packet), discard);
}

ReliableChannel::ReliableChannel(std::uint8_t channelId, bool ordered)
    : channelId_(channelId), ordered_(ordered) {}

std::span<const std::uint8_t> ReliableChannel::InFlight(std::size_t slot) const {
  if (pending_[slot]) return pending_[slot]->View();
  return pendingSmall_[slot];
}

bool ReliableChannel::WindowFull() const {
  return RelativeSequence(localSequence_, localWindowStart_) >= kWindowSize;
}

bool ReliableChannel::HasPendingWork() const {
  return mustSendAck_ || !outgoing_.Empty() || localWindowStart_ != localSequence_;
}

int ReliableChannel::ResendDelayMs(int resendDelayMs) const {
  if (backoffShift_ == 0) return resendDelayMs;
  const int backedOff = resendDelayMs << backoffShift_;
  return std::max(resendDelayMs, std::min(backedOff, kMaxBackedOffDelayMs));
}

int ReliableChannel::ProbeDelayMs(int resendDelayMs) const {
  if (ackRttMs_ < 0) return resendDelayMs;
  return std::min(resendDelayMs, ackRttMs_ + ackRttMs_ / 4 + kProbeSlackMs);
}

int ReliableChannel::DuplicateFront() const {
  const auto share =
      lostCount_ * kFrontPerLossShare / std::max<std::uint32_t>(ackedCount_, kWindowSize);
  return static_cast<int>(std::min<std::uint32_t>(share, kMaxDuplicateFront));
}

void ReliableChannel::NoteLoss() {
  if (lostCount_ < kLossSpan) ++lostCount_;
}

std::int64_t ReliableChannel::HeadProbeDueMs(int resendDelayMs) const {
  if (localWindowStart_ == localSequence_) return kNeverDue;
  const auto slot = static_cast<std::size_t>(localWindowStart_ % kWindowSize);
  if (!SlotUsed(slot) || !everSent_[slot] || lost_[slot]) return kNeverDue;
  // A hole's resend, or the last packet that entered the window on its first send while the
  // acks show losses (on a clean link a late ack is likelier than a loss).
  const bool tail =
      NextSequence(localWindowStart_) == localSequence_ && sentOnce_[slot] && lostCount_ > 0;
  if (!holeResent_[slot] && !tail) return kNeverDue;
  // No earlier than its resend would be (before the first ack, say): the timer sends it.
  const int probeDelay = ProbeDelayMs(resendDelayMs);
  if (probeDelay >= resendDelayMs) return kNeverDue;
  return sentAtMs_[slot] + probeDelay;
}

std::int64_t ReliableChannel::NextDueMs(std::int64_t nowMs, int resendDelayMs) const {
  if (mustSendAck_ || lost_.any()) return nowMs;
  if (!outgoing_.Empty() && RelativeSequence(localSequence_, localWindowStart_) < kWindowSize) {
    return nowMs;
  }
  if (localWindowStart_ == localSequence_ || oldestSentMs_ == kNeverDue) return kNeverDue;
  const std::int64_t resend = oldestSentMs_ + ResendDelayMs(resendDelayMs);
  return std::max(nowMs, std::min({resend, overtakenDueMs_, HeadProbeDueMs(resendDelayMs)}));
}

void ReliableChannel::MarkOvertaken(std::int64_t nowMs, int probeDelayMs) {
  overtakenDueMs_ = kNeverDue;
  for (std::uint16_t s = localWindowStart_; s != localSequence_; s = NextSequence(s)) {
    const auto slot = static_cast<std::size_t>(s % kWindowSize);
    if (!SlotUsed(slot) || !everSent_[slot] || lost_[slot]) continue;
    if (static_cast<std::int32_t>(ackedOrder_ - groupOrder_[slot]) <= 0) continue;
    if (nowMs - sentAtMs_[slot] >= probeDelayMs) {
      lost_[slot] = true;
      NoteLoss();
    } else {
      overtakenDueMs_ = std::min(overtakenDueMs_, sentAtMs_[slot] + probeDelayMs);
    }
  }
}

void ReliableChannel::Transmit(std::size_t slot, ChannelIo& io) {
  sentAtMs_[slot] = io.nowMs;
  sentOrder_[slot] = ++sendCounter_;
  groupOrder_[slot] = sentOrder_[slot];
  io.sink.SendPacket(InFlight(slot));
}

void ReliableChannel::Update(ChannelIo& io) {
  if (mustSendAck_) {
    mustSendAck_ = false;
    std::array<std::uint8_t, kReliableAckSize> ack{};
    const auto size =
        WriteAck(io.dialect, ack, io.connectionNumber, remoteWindowStart_, channelId_, ackBits_);
    io.sink.SendPacket({ack.data(), size});
  }
  if (io.nowMs >= overtakenDueMs_) MarkOvertaken(io.nowMs, ProbeDelayMs(io.resendDelayMs));
  // The first packet in flight, a hole's resend or the last packet sent, unanswered for a
  // round trip and a margin, goes once more ahead of its resend delay: it or its ack was
  // lost, and nothing sent after it can show that. Once per such transmission.
  if (io.nowMs >= HeadProbeDueMs(io.resendDelayMs)) {
    const auto slot = static_cast<std::size_t>(localWindowStart_ % kWindowSize);
    holeResent_[slot] = false;
    sentOnce_[slot] = false;
    io.sink.CountResend();
    Transmit(slot, io);
  }
  const std::uint16_t firstNew = localSequence_;
  FillWindow(io);
  // Every packet in flight was sent when it entered the window, so unless a resend may be due
  // only the new ones go, in the same order the whole walk would send them.
  const int delay = ResendDelayMs(io.resendDelayMs);
  const bool resendDue =
      lost_.any() || (oldestSentMs_ != kNeverDue && io.nowMs - oldestSentMs_ >= delay);
  const std::uint16_t from = resendDue ? localWindowStart_ : firstNew;
  std::int64_t oldest = resendDue ? kNeverDue : oldestSentMs_;
  bool timedOut = false;
  // Second copies, sent after the walk's first ones.
  std::array<std::uint16_t, kWindowSize> copies;
  std::size_t copyCount = 0;
  const int front = DuplicateFront();
  for (std::uint16_t s = from; s != localSequence_; s = NextSequence(s)) {
    const auto slot = static_cast<std::size_t>(s % kWindowSize);
    if (!SlotUsed(slot)) continue;
    const bool hole = lost_[slot];
    const bool first = !everSent_[slot];
    if (!first) {
      if (!hole && io.nowMs - sentAtMs_[slot] < delay) {
        oldest = std::min(oldest, sentAtMs_[slot]);
        continue;
      }
      timedOut = timedOut || !hole;
      io.sink.CountResend();
    } else {
      firstOrder_[slot] = sendCounter_ + 1;
    }
    everSent_[slot] = true;
    lost_[slot] = false;
    holeResent_[slot] = hole;
    sentOnce_[slot] = first;
    oldest = std::min(oldest, io.nowMs);
    Transmit(slot, io);
    if (hole || (first && RelativeSequence(s, localWindowStart_) < front)) {
      copies[copyCount++] = s;
    }
  }
  for (std::size_t i = 0; i < copyCount; ++i) {
    const auto slot = static_cast<std::size_t>(copies[i] % kWindowSize);
    sentOrder_[slot] = ++sendCounter_;
    io.sink.CountResend();
    io.sink.SendPacket(InFlight(slot));
  }
  oldestSentMs_ = oldest;
  if (timedOut) {
    // A resend round that the acks did not answer: the next one waits twice as long, until
    // an ack frees a slot.
    if (ackedSinceResend_) {
      ackedSinceResend_ = false;
      backoffAtMs_ = io.nowMs;
    } else if (io.nowMs - backoffAtMs_ >= delay && backoffShift_ < kMaxBackoffShift) {
      ++backoffShift_;
      backoffAtMs_ = io.nowMs;
    }
  }
}

void ReliableChannel::FillWindow(ChannelIo& io) {
  // A packet moving into the window stops holding its queue bytes and holds its slot's; the
  // budget follows once for the whole fill. The queued messages are read where they are: a
  // small one is copied straight into its slot, and a merged packet takes its messages from
  // the queue one after another.
  std::size_t left = 0;
  std::size_t held = 0;
  while (!outgoing_.Empty() && RelativeSequence(localSequence_, localWindowStart_) < kWindowSize) {
    const auto slot = static_cast<std::size_t>(localSequence_ % kWindowSize);
    const auto front = outgoing_.Front();
    const bool fragmented = IsFragmented(front[0]);
    std::size_t size = 0;
    if (io.dialect == Dialect::V2 && !fragmented && front.size() + kMergeEntryOverhead <= kMtu) {
      PacketPtr packet = PackMerged(io, left);
      size = packet->size;
      if (size <= kSmallPacketSize) {
        pendingSmall_[slot].assign(packet->bytes.begin(),
                                   packet->bytes.begin() + static_cast<std::ptrdiff_t>(size));
        io.pool.Release(std::move(packet));
      } else {
        pending_[slot] = std::move(packet);
      }
    } else if (front.size() <= kSmallPacketSize) {
      std::vector<std::uint8_t>& out = pendingSmall_[slot];
      out.assign(front.begin(), front.end());
      left += CompactPacketQueue::HeldBytes(front.size());
      outgoing_.PopFront(io.pool);
      WriteChanneledHeader(io.dialect, PacketProperty::Channeled, out, io.connectionNumber,
                           localSequence_, channelId_, fragmented);
      size = out.size();
    } else {
      PacketPtr packet = outgoing_.Pop(io.pool);
      left += CompactPacketQueue::HeldBytes(packet->size);
      WriteChanneledHeader(io.dialect, PacketProperty::Channeled, packet->bytes,
                           io.connectionNumber, localSequence_, channelId_, fragmented);
      size = packet->size;
      pending_[slot] = std::move(packet);
    }
    queuedBytes_[slot] = InFlightBytes(size);
    held += queuedBytes_[slot];
    everSent_[slot] = false;
    localSequence_ = NextSequence(localSequence_);
  }
  if (held > left) io.sink.HoldQueued(held - left);
  if (left > held) io.sink.ReleaseQueued(left - held);
}

PacketPtr ReliableChannel::PackMerged(ChannelIo& io, std::size_t& left) {
  PacketPtr merged = io.pool.Acquire();
  auto& out = merged->bytes;
  std::size_t size = WriteChanneledHeader(io.dialect, PacketProperty::ReliableMerged, out,
                                          io.connectionNumber, localSequence_, channelId_);
  // The first message fits (the caller saw to it); each further one while it is whole and
  // leaves the margin.
  for (bool first = true; !outgoing_.Empty(); first = false) {
    const auto item = outgoing_.Front();
    const std::size_t length = item.size() - kChanneledHeaderSize;
    if (!first && (IsFragmented(item[0]) ||
                   size + kMergeEntryOverhead + length + kReliableMergedMargin > kMtu)) {
      break;
    }
    wire::StoreU16(&out[size], static_cast<std::uint16_t>(length));
    std::memcpy(&out[size + kMergeEntryOverhead], item.data() + kChanneledHeaderSize, length);
    size += kMergeEntryOverhead + length;
    left += CompactPacketQueue::HeldBytes(item.size());
    outgoing_.PopFront(io.pool);
  }
  merged->size = size;
  return merged;
}

bool ReliableChannel::ProcessAck(std::span<const std::uint8_t> ack, ChannelIo& io) {
  const auto parsed = ParseAck(ack);
  if (!parsed || ack.size() != kReliableAckSize || parsed->sequence >= kMaxSequence) return false;
  const std::uint16_t windowStart = parsed->sequence;
  const int rel = RelativeSequence(localWindowStart_, windowStart);
  if (rel < 0 || rel >= kWindowSize) return false;
  bool freed = false;
  // The sequence of the packet that raised ackedOrder_, if one did.
  std::optional<std::uint16_t> raisedBy;
  for (std::uint16_t s = localWindowStart_; s != localSequence_; s = NextSequence(s)) {
    if (RelativeSequence(s, windowStart) >= kWindowSize) break;
    if (!BitSet(parsed->bits, s)) continue;
    if (s == localWindowStart_) localWindowStart_ = NextSequence(localWindowStart_);
    const auto slot = static_cast<std::size_t>(s % kWindowSize);
    if (SlotUsed(slot)) {
      // A packet sent once (with its copy, if any) times the round trip.
      if (everSent_[slot] && sentOnce_[slot]) {
        const auto sample = static_cast<int>(std::min<std::int64_t>(
            io.nowMs - sentAtMs_[slot], std::numeric_limits<int>::max() / 2));
        ackRttMs_ = ackRttMs_ < 0 ? sample : ackRttMs_ + (sample - ackRttMs_) / 8;
      }
      // Whichever copy arrived left no earlier than the first one.
      if (everSent_[slot] && static_cast<std::int32_t>(firstOrder_[slot] - ackedOrder_) > 0) {
        ackedOrder_ = firstOrder_[slot];
        raisedBy = s;
      }
      if (++ackedCount_ >= kLossSpan) {
        ackedCount_ /= 2;
        lostCount_ /= 2;
      }
      io.pool.Release(std::move(pending_[slot]));
      pendingSmall_[slot].clear();
      io.sink.ReleaseQueued(queuedBytes_[slot]);
      queuedBytes_[slot] = 0;
      lost_[slot] = false;
      freed = true;
    }
  }
  if (!freed) return true;
  // The peer is answering: resends go at the peer's own delay again.
  ackedSinceResend_ = true;
  backoffShift_ = 0;
  // A packet still in flight that left before a since-acknowledged one, by more than the
  // reordering allowance, was lost on the way: it goes again now, not a resend delay later.
  // One that left last of all waits for its resend delay. Only a raised ackedOrder_ finds new
  // losses, and only below the packet that raised it: every packet after that one in sequence
  // first left after it.
  if (!raisedBy || RelativeSequence(*raisedBy, localWindowStart_) <= 0) return true;
  const int probeDelay = ProbeDelayMs(io.resendDelayMs);
  for (std::uint16_t s = localWindowStart_; s != *raisedBy; s = NextSequence(s)) {
    const auto slot = static_cast<std::size_t>(s % kWindowSize);
    if (!SlotUsed(slot) || !everSent_[slot] || lost_[slot]) continue;
    if (static_cast<std::int32_t>(ackedOrder_ - sentOrder_[slot]) >
        static_cast<std::int32_t>(kReorderAllowance)) {
      lost_[slot] = true;
      NoteLoss();
    } else if (static_cast<std::int32_t>(ackedOrder_ - groupOrder_[slot]) > 0) {
      // Overtaken within the allowance: lost once a round trip and a margin have passed.
      overtakenDueMs_ = std::min(overtakenDueMs_, sentAtMs_[slot] + probeDelay);
    }
  }
  return true;
}

bool ReliableChannel::ProcessData(std::uint16_t s, std::span<const std::uint8_t> packet,
                                  ChannelIo& io) {
  if (s >= kMaxSequence) return false;
  const int relR = RelativeSequence(s, remoteSequence_);
  const int relW = RelativeSequence(s, remoteWindowStart_);
  if (relR > kWindowSize || relW < 0 || relW >= kWindowSize * 2) return false;
  if (relW < kWindowSize && BitSet(ackBits_, s)) {
    mustSendAck_ = true;  // duplicate: the ack goes out again, nothing else
    return true;
  }
  // Refused before anything moves: unmarked, unacknowledged and the window where it was, so
  // the sender sends it again and the ordered stream waits for it.
  if (!io.sink.AdmitPacket(packet)) return false;

  if (relW >= kWindowSize) {
    const auto newStart =
        static_cast<std::uint16_t>((remoteWindowStart_ + relW - kWindowSize + 1) % kMaxSequence);
    for (std::uint16_t old = remoteWindowStart_; old != newStart; old = NextSequence(old)) {
      SetBit(ackBits_, old, false);
    }
    remoteWindowStart_ = newStart;
  }
  mustSendAck_ = true;
  SetBit(ackBits_, s, true);

  const auto slot = static_cast<std::size_t>(s % kWindowSize);
  if (s == remoteSequence_) {
    io.sink.DeliverPacket(packet);
    remoteSequence_ = NextSequence(remoteSequence_);
    if (ordered_) {
      for (auto* held = &held_[remoteSequence_ % kWindowSize]; *held;
           held = &held_[remoteSequence_ % kWindowSize]) {
        PacketPtr next = std::move(*held);
        remoteSequence_ = NextSequence(remoteSequence_);
        io.sink.DeliverPacket(next->View());
        io.pool.Release(std::move(next));
      }
    } else {
      while (earlyReceived_[remoteSequence_ % kWindowSize]) {
        earlyReceived_[remoteSequence_ % kWindowSize] = false;
        remoteSequence_ = NextSequence(remoteSequence_);
      }
    }
    return true;
  }
  if (ordered_) {
    PacketPtr copy = io.pool.Acquire();
    std::memcpy(copy->bytes.data(), packet.data(), packet.size());
    copy->size = packet.size();
    held_[slot] = std::move(copy);
  } else {
    earlyReceived_[slot] = true;
    io.sink.DeliverPacket(packet);
  }
  return true;
}

void ReliableChannel::Clear(PacketPool& pool) {
  outgoing_.Clear(pool);
  for (auto& p : pending_) pool.Release(std::move(p));
  for (auto& p : pendingSmall_) std::vector<std::uint8_t>().swap(p);
  for (auto& p : held_) pool.Release(std::move(p));
  oldestSentMs_ = kNeverDue;
  overtakenDueMs_ = kNeverDue;
  lost_.reset();
  holeResent_.reset();
}

}  // namespace platform::transport
