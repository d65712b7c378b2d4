/*
 * Sends numbered packets until the peer acknowledges them, and takes in each of the peer's packets
 * once, in order or as they come. On the way out a packet waits in outgoing_, FillWindow gives it
 * a sequence and a slot, recovery_ picks what Update sends, and ProcessAck frees the slot. On the
 * way in ProcessData marks ackBits_ and raises mustSendAck_, which the next Update answers. Both
 * directions find a slot by sequence modulo kWindowSize, so neither window may span more sequences
 * than that.
 */
#include "platform/transport/channel/ReliableChannel.h"

#include <algorithm>
#include <cstring>

#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

namespace {

// With a window of 64, sequence 77 has index 13: byte 1, bit 5. Sequences a window apart share a
// bit, so callers first check that theirs lies in the window the bits describe.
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
  ++pushed_;
  // Whatever buffer the queue gives back lands in this local pool and goes with it on return.
  PacketPool discard;
  outgoing_.Push(std::move(packet), discard);
}

ReliableChannel::ReliableChannel(std::uint8_t channelId, bool ordered)
    : channelId_(channelId), ordered_(ordered) {}

// An empty span means a free slot. The view points into the slot's own storage, so it must not be
// used after the slot is released or refilled.
std::span<const std::uint8_t> ReliableChannel::InFlight(std::size_t slot) const {
  if (pending_.Has(slot)) return pending_.At(slot).View();
  return pendingSmall_[slot];
}

bool ReliableChannel::WindowFull() const {
  return RelativeSequence(localSequence_, localWindowStart_) >= kWindowSize;
}

bool ReliableChannel::HasPendingWork() const {
  return mustSendAck_ || !outgoing_.Empty() || localWindowStart_ != localSequence_;
}

std::int64_t ReliableChannel::NextDueMs(std::int64_t nowMs, const RoundTrip& roundTrip) const {
  if (mustSendAck_) return nowMs;
  // A waiting packet makes the channel due only if it can move: with the window full, Update could
  // do nothing for it until an ack frees the oldest slot.
  if (!outgoing_.Empty() && RelativeSequence(localSequence_, localWindowStart_) < kWindowSize) {
    return nowMs;
  }
  return recovery_.NextDueMs(SendWindow(), nowMs, roundTrip);
}

void ReliableChannel::Update(ChannelIo& io) {
  if (mustSendAck_) {
    mustSendAck_ = false;
    std::array<std::uint8_t, kReliableAckSize> ack{};
    const auto size =
        WriteAck(io.dialect, ack, io.connectionNumber, remoteWindowStart_, channelId_, ackBits_);
    io.sink.SendPacket({ack.data(), size});
  }
  // Filling comes before planning, so a packet that enters the window now can get its first send
  // in this same update.
  FillWindow(io);
  LossRecovery::Plan plan;
  const std::size_t count = recovery_.PlanSends(SendWindow(), io.nowMs, io.roundTrip, plan);
  for (std::size_t i = 0; i < count; ++i) {
    if (plan[i].reason != LossRecovery::Reason::First) io.sink.CountResend();
    io.sink.SendPacket(InFlight(plan[i].sequence % kWindowSize));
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
    // Read before the pops below, since `front` views the queue's storage; the flag has to be
    // written again with the header.
    const bool fragmented = IsFragmented(front[0]);
    std::size_t size = 0;
    const std::size_t waitingBefore = outgoing_.Count();
    // Merging puts a length field in front of the message, so a message too close to the MTU to
    // take it travels alone, as do fragments.
    if (io.dialect == Dialect::V2 && !fragmented && front.size() + kMergeEntryOverhead <= kMtu) {
      PacketPtr packet = PackMerged(io, left);
      size = packet->size;
      if (size <= kSmallPacketSize) {
        pendingSmall_[slot].assign(packet->bytes.begin(),
                                   packet->bytes.begin() + static_cast<std::ptrdiff_t>(size));
        io.pool.Release(std::move(packet));
      } else {
        pending_.Put(slot, std::move(packet));
      }
    } else if (front.size() <= kSmallPacketSize) {
      std::vector<std::uint8_t>& out = pendingSmall_[slot];
      // Copied before PopFront drops the bytes it reads. The header is written afterwards because
      // the sequence is known only now.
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
      pending_.Put(slot, std::move(packet));
    }
    // Three messages merged into one packet record 3, a lone packet 1. ProcessAck adds this to
    // delivered_, which keeps it comparable with pushed_.
    slotPackets_[slot] = static_cast<std::uint16_t>(waitingBefore - outgoing_.Count());
    held += InFlightBytes(size);
    recovery_.Entered(localSequence_);
    localSequence_ = NextSequence(localSequence_);
  }
  // Only the difference is reported: 900 bytes left and 700 held release 200, and equal sums
  // report nothing.
  if (held > left) io.sink.HoldQueued(held - left);
  if (left > held) io.sink.ReleaseQueued(left - held);
}

// Uses localSequence_ without advancing it; FillWindow does that once the packet is in its slot.
// The queue must not be empty, and its front must have passed the caller's size check.
PacketPtr ReliableChannel::PackMerged(ChannelIo& io, std::size_t& left) {
  PacketPtr merged = io.pool.Acquire();
  auto& out = merged->bytes;
  std::size_t size = WriteChanneledHeader(io.dialect, PacketProperty::ReliableMerged, out,
                                          io.connectionNumber, localSequence_, channelId_);
  // The first message fits (the caller saw to it); each further one while it is whole and
  // leaves the margin.
  for (bool first = true; !outgoing_.Empty(); first = false) {
    const auto item = outgoing_.Front();
    // A queued message still has its own channeled header, which is dropped here: the merged
    // packet's single header serves them all.
    const std::size_t length = item.size() - kChanneledHeaderSize;
    // Stops at the first message that cannot join instead of looking past it, so messages keep
    // their queue order.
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
  // The ack's bits start at the peer's window start, which may trail ours but not lead it. If ours
  // is 10 and the ack's is 0, rel is 10 and the ack is taken; a lead, or a lag of a whole window,
  // is refused.
  const int rel = RelativeSequence(localWindowStart_, windowStart);
  if (rel < 0 || rel >= kWindowSize) return false;
  bool freed = false;
  for (std::uint16_t s = localWindowStart_; s != localSequence_; s = NextSequence(s)) {
    if (RelativeSequence(s, windowStart) >= kWindowSize) break;
    if (!BitSet(parsed->bits, s)) continue;
    const auto slot = static_cast<std::size_t>(s % kWindowSize);
    // The window start moves only over an unbroken run. If 5 is missing while 6 and 7 are
    // acknowledged, their slots are freed but the start stays at 5; an ack that adds 5 then walks
    // it to 8 and counts all three as delivered.
    if (s == localWindowStart_) {
      localWindowStart_ = NextSequence(localWindowStart_);
      delivered_ += slotPackets_[slot];
      slotPackets_[slot] = 0;
    }
    // A sequence acknowledged earlier behind a gap comes by again with its slot already empty, and
    // must not be timed or released twice.
    if (SlotUsed(slot)) {
      recovery_.Acknowledged(s, io.nowMs, io.roundTrip);
      // The size has to be read while the packet is still in its slot; after the next two lines it
      // would be 0.
      io.sink.ReleaseQueued(InFlightBytes(InFlight(slot).size()));
      io.pool.Release(pending_.Take(slot));
      pendingSmall_[slot].clear();
      freed = true;
    }
  }
  // Runs after the loop so that the loss policy sees the window start already moved.
  if (freed) recovery_.AfterAck(SendWindow(), io.roundTrip);
  return true;
}

bool ReliableChannel::ProcessData(std::uint16_t s, std::span<const std::uint8_t> packet,
                                  ChannelIo& io) {
  if (s >= kMaxSequence) return false;
  const int relR = RelativeSequence(s, remoteSequence_);
  const int relW = RelativeSequence(s, remoteWindowStart_);
  if (relR > kWindowSize || relW < 0 || relW >= kWindowSize * 2) return false;
  // Beyond the window the bit belongs to the sequence one window earlier, so it says nothing about
  // `s` until the window has slid.
  if (relW < kWindowSize && BitSet(ackBits_, s)) {
    mustSendAck_ = true;  // duplicate: the ack goes out again, nothing else
    return true;
  }
  // Refused before anything moves: unmarked, unacknowledged and the window where it was, so
  // the sender sends it again and the ordered stream waits for it.
  if (!io.sink.AdmitPacket(packet)) return false;

  // Slides the window just far enough to make `s` its last sequence. From start 0, sequence 70
  // gives start 7, and the bits of 0 to 6 are cleared for the sequences that reuse them.
  if (relW >= kWindowSize) {
    const auto newStart =
        static_cast<std::uint16_t>((remoteWindowStart_ + relW - kWindowSize + 1) % kMaxSequence);
    for (std::uint16_t old = remoteWindowStart_; old != newStart; old = NextSequence(old)) {
      SetBit(ackBits_, old, false);
    }
    remoteWindowStart_ = newStart;
  }
  mustSendAck_ = true;
  // Must follow the slide: 70 shares its bit with 6, which the slide has just cleared.
  SetBit(ackBits_, s, true);

  const auto slot = static_cast<std::size_t>(s % kWindowSize);
  if (s == remoteSequence_) {
    io.sink.DeliverPacket(packet);
    remoteSequence_ = NextSequence(remoteSequence_);
    if (ordered_) {
      // If 6 and 7 are held when 5 arrives, all three are delivered in this call and the loop ends
      // at the empty slot of 8.
      while (held_.Has(remoteSequence_ % kWindowSize)) {
        PacketPtr next = held_.Take(remoteSequence_ % kWindowSize);
        remoteSequence_ = NextSequence(remoteSequence_);
        io.sink.DeliverPacket(next->View());
        io.pool.Release(std::move(next));
      }
    } else {
      // These packets were delivered on arrival, so only the expected sequence moves on, and each
      // mark is cleared before its slot comes round again.
      while (earlyReceived_[remoteSequence_ % kWindowSize]) {
        earlyReceived_[remoteSequence_ % kWindowSize] = false;
        remoteSequence_ = NextSequence(remoteSequence_);
      }
    }
    return true;
  }
  if (ordered_) {
    // The packet is kept past this call, so it needs a buffer of its own.
    PacketPtr copy = io.pool.Acquire();
    std::memcpy(copy->bytes.data(), packet.data(), packet.size());
    copy->size = packet.size();
    held_.Put(slot, std::move(copy));
  } else {
    earlyReceived_[slot] = true;
    io.sink.DeliverPacket(packet);
  }
  return true;
}

// Drops buffers and loss records only. Sequences, ack bits and counters stay as they are, and the
// sink's queued budget is not adjusted here.
void ReliableChannel::Clear(PacketPool& pool) {
  outgoing_.Clear(pool);
  pending_.Clear(pool);
  // Swapping with an empty vector frees the storage, which clear() would keep.
  for (auto& p : pendingSmall_) std::vector<std::uint8_t>().swap(p);
  held_.Clear(pool);
  recovery_.Clear();
}

}  // namespace platform::transport
