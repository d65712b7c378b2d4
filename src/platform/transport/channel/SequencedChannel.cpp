/*
 * Numbers and sends every queued packet at once, and on a reliable channel repeats only the newest
 * until it is acknowledged. Update sends the ack that ProcessData asked for, drains the queue and
 * then considers a resend; ProcessAck ends the resends. A receiver accepts only sequences ahead of
 * the last one it took, so older packets are skipped for good.
 */
#include "platform/transport/channel/SequencedChannel.h"

#include <array>

#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

SequencedChannel::SequencedChannel(std::uint8_t channelId, bool reliable)
    : channelId_(channelId), reliable_(reliable) {}

void SequencedChannel::Update(ChannelIo& io) {
  if (mustSendAck_) {
    mustSendAck_ = false;
    std::array<std::uint8_t, kSequencedAckSize> ack{};
    const auto size =
        WriteAck(io.dialect, ack, io.connectionNumber, remoteSequence_, channelId_, {});
    io.sink.SendPacket({ack.data(), size});
  }
  bool sentNew = false;
  while (!outgoing_.Empty()) {
    PacketPtr packet = outgoing_.Pop();
    localSequence_ = NextSequence(localSequence_);
    WriteChanneledHeader(io.dialect, PacketProperty::Channeled, packet->bytes, io.connectionNumber,
                         localSequence_, channelId_);
    io.sink.SendPacket(packet->View());
    // The budget is given back on sending, so the packet kept for resends no longer counts against
    // it.
    io.sink.ReleaseQueued(kQueuedPacketCost);
    // Checked after the pop, so it holds for the last packet only: of three queued, the third
    // replaces lastReliable_ and the first two are never repeated.
    if (reliable_ && outgoing_.Empty()) {
      io.pool.Release(std::move(lastReliable_));
      lastReliable_ = std::move(packet);
      lastReliableSequence_ = localSequence_;
      lastSentMs_ = io.nowMs;
      sentNew = true;
    } else {
      io.pool.Release(std::move(packet));
    }
  }
  // The resend carries the same sequence, so a peer that already has it drops the data but
  // acknowledges again.
  if (!sentNew && lastReliable_ && io.nowMs - lastSentMs_ >= io.roundTrip.ResendDelayMs()) {
    lastSentMs_ = io.nowMs;
    io.sink.CountResend();
    io.sink.SendPacket(lastReliable_->View());
  }
}

bool SequencedChannel::ProcessAck(std::span<const std::uint8_t> ack, ChannelIo& io) {
  const auto parsed = ParseAck(ack);
  if (!reliable_ || !parsed || ack.size() != kSequencedAckSize) return false;
  // An ack for an older sequence is valid but leaves the newest packet waiting.
  if (lastReliable_ && parsed->sequence == lastReliableSequence_) {
    io.pool.Release(std::move(lastReliable_));
  }
  return true;
}

bool SequencedChannel::IsNewer(std::uint16_t sequence) const {
  return sequence < kMaxSequence && RelativeSequence(sequence, remoteSequence_) > 0;
}

bool SequencedChannel::ProcessData(std::uint16_t sequence, ChannelIo&) {
  if (sequence >= kMaxSequence) return false;
  // Set before the age check, so a repeat caused by a lost ack is answered too.
  if (reliable_) mustSendAck_ = true;
  // After 12 has been taken, a late 11 or a second 12 returns false.
  if (RelativeSequence(sequence, remoteSequence_) <= 0) return false;
  remoteSequence_ = sequence;
  return true;
}

void SequencedChannel::Clear(PacketPool& pool) {
  outgoing_.Clear(pool);
  pool.Release(std::move(lastReliable_));
}

}  // namespace platform::transport
