#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/PeerSink.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

namespace {

// Updates a channel listed as busy and unlists it once it has nothing left to send; nothing
// else clears the bit, and whatever gives a channel work sets it.
template <typename Channel>
void UpdateBusyChannel(std::unique_ptr<Channel>& channel, std::uint8_t bit, std::uint8_t& busy,
                       ChannelIo& io) {
  if ((busy & bit) == 0) return;
  if (channel && channel->HasPendingWork()) channel->Update(io);
  if (!channel || !channel->HasPendingWork()) busy = static_cast<std::uint8_t>(busy & ~bit);
}

// What a packet to an unproven peer must leave of its allowance. Its Disconnect may take all of
// it: only the Disconnect's own repeats follow. The pings that ask for the proof and the accept
// leave the Disconnect its room, and everything else the pings' room too, or a burst of small
// messages to a new peer would leave it unasked until it times out, and a peer ended then would
// never hear of it.
std::size_t UnprovenReserve(std::optional<PacketProperty> property) {
  if (property == PacketProperty::Disconnect) return 0;
  if (property == PacketProperty::Ping || property == PacketProperty::ConnectAccept) {
    return kShutdownReserve;
  }
  return kProofPingReserve + kShutdownReserve;
}

}  // namespace

void NetHost::Update(bool full) {
  const auto now = Now();
  // A wake between the periodic updates only serves the peers that have something to send,
  // so waking after every send stays cheap with many peers.
  if (!full && now - lastFullUpdateMs_ < options_.updateIntervalMs) return FlushDirty(now);
  // The timers' sends wait for room as the flushes do; the update stays due meanwhile.
  if (!send_.HasRoom()) {
    send_.NoteHeldBack();
    return handshake_.Update(now);
  }
  lastFullUpdateMs_ = now;
  pool_.Trim(now);
  // The peers due join the ones with something to send; an idle peer costs nothing here until
  // its next ping or timeout.
  while (NetPeer* peer = peers_.PopDue(now)) peers_.MarkDirty(*peer);
  peers_.TakeDirty(updateScratch_);
  for (std::size_t i = 0; i < updateScratch_.size(); ++i) {
    // The ones left are served by the next pass (their timers come due again).
    if (!send_.HasRoom()) {
      send_.HoldBack(updateScratch_, i);
      break;
    }
    UpdatePeer(*updateScratch_[i], now);
  }
  for (auto& peer : updateScratch_) {
    const auto state = peer->state_.load();
    if (state == PeerState::Disconnected &&
        now - peer->conn_->lastPacketMs > options_.disconnectTimeoutMs) {
      RemovePeer(*peer);
    } else if (peers_.Listed(*peer) != nullptr) {
      peers_.Schedule(*peer, NextDueMs(*peer, now));
    }
  }
  updateScratch_.clear();
  handshake_.Update(now);
}

void NetHost::FlushDirty(std::int64_t now) {
  if (!peers_.HasDirty()) return;
  // The peers stay listed with their sends queued, at no cost to this pass.
  if (!send_.HasRoom()) return send_.NoteHeldBack();
  peers_.TakeDirty(dirtyScratch_);
  for (std::size_t i = 0; i < dirtyScratch_.size(); ++i) {
    auto& peer = dirtyScratch_[i];
    if (!send_.HasRoom()) {
      send_.HoldBack(dirtyScratch_, i);
      break;
    }
    if (peer->state_ == PeerState::Connected) FlushPeer(*peer, now);
    // What was sent now may come due (a resend) before the peer's next timer.
    if (peers_.Listed(*peer) != nullptr) peers_.Advance(*peer, NextDueMs(*peer, now));
  }
  dirtyScratch_.clear();
}

std::int64_t NetHost::NextDueMs(const NetPeer& peer, std::int64_t now) const {
  const auto& c = *peer.conn_;
  switch (peer.state_.load()) {
    case PeerState::Connected: {
      if (c.unreachableErrno != 0) return now;
      std::int64_t due = std::min({c.lastPacketMs + options_.disconnectTimeoutMs + 1, c.nextPingMs,
                                   c.roundTrip.ResetDueMs()});
      due = std::min(due, c.fragments.NextExpiryMs(options_.reassemblyTimeoutMs));
      for (std::size_t i = 0; i < std::size(c.reliable); ++i) {
        if ((c.busyChannels & ReliableChannelBit(i)) != 0 && c.reliable[i]) {
          due = std::min(due, c.reliable[i]->NextDueMs(now, c.roundTrip));
        }
      }
      // Until the proof only the reliable channels are served, and the ping that asks for it.
      if (c.unproven) return std::min(due, ProofPingDueMs(peer, now));
      for (std::size_t i = 0; i < std::size(c.sequenced); ++i) {
        if ((c.busyChannels & SequencedChannelBit(i)) != 0 && c.sequenced[i]) {
          due = std::min(due, c.sequenced[i]->NextDueMs(now, c.roundTrip));
        }
      }
      return c.unreliable.Empty() ? due : now;
    }
    case PeerState::Outgoing:
      return c.lastConnectMs + options_.reconnectDelayMs;
    case PeerState::ShutdownRequested:
      return std::min(c.shutdownStartMs + options_.disconnectTimeoutMs,
                      c.lastShutdownMs + options_.shutdownResendMs);
    case PeerState::Disconnected:
      return c.lastPacketMs + options_.disconnectTimeoutMs + 1;
  }
  return now;
}

void NetHost::ScheduleNow(const NetPeer& peer) {
  if (peers_.Listed(peer) != nullptr) peers_.Advance(peer, Now());
}

void NetHost::UpdatePeer(NetPeer& peer, std::int64_t now) {
  auto& c = *peer.conn_;
  switch (peer.state_.load()) {
    case PeerState::Connected:
      if (now - c.lastPacketMs > options_.disconnectTimeoutMs) {
        // Silent for the timeout, unless its datagrams may still wait in a socket not read
        // since: a socket found empty now has none of them.
        if (ReadThroughMs(now) - c.lastPacketMs <= options_.disconnectTimeoutMs) NoteEmptySockets();
        if (ReadThroughMs(now) - c.lastPacketMs > options_.disconnectTimeoutMs) {
          return EndConnection(peer, DisconnectReason::Timeout, {}, false, true);
        }
      }
      if (c.unreachableErrno != 0 && options_.disconnectOnUnreachable) {
        const auto reason = c.unreachableErrno == ENETUNREACH ? DisconnectReason::NetworkUnreachable
                                                              : DisconnectReason::HostUnreachable;
        c.unreachableErrno = 0;
        return EndConnection(peer, reason, {}, false, true);
      }
      c.unreachableErrno = 0;
      return UpdateConnected(peer, now);
    case PeerState::Outgoing:
      if (now - c.lastConnectMs < options_.reconnectDelayMs) return;
      if (c.connectAttempts >= options_.maxConnectAttempts) {
        return EndConnection(peer, DisconnectReason::ConnectionFailed, {}, false, true);
      }
      c.connectAttempts++;
      c.lastConnectMs = now;
      SendRaw(peer.remote_, c.connectRequest, &peer);
      return;
    case PeerState::ShutdownRequested:
      if (now - c.shutdownStartMs >= options_.disconnectTimeoutMs) {
        peer.state_ = PeerState::Disconnected;
        return;
      }
      if (now - c.lastShutdownMs >= options_.shutdownResendMs) {
        c.lastShutdownMs = now;
        SendToPeer(peer, {c.shutdownPacket.data(), c.shutdownSize});
      }
      return;
    case PeerState::Disconnected:
      return;
  }
}

void NetHost::UpdateConnected(NetPeer& peer, std::int64_t now) {
  auto& c = *peer.conn_;
  if (now >= c.nextPingMs) SendPing(peer, now);
  if (now >= c.roundTrip.ResetDueMs()) {
    c.roundTrip.RestartAverage(now + options_.pingIntervalMs * kRttResetIntervals);
  }
  c.fragments.Expire(now, options_.reassemblyTimeoutMs, reassembly_);
  FlushPeer(peer, now);
}

void NetHost::SendPing(NetPeer& peer, std::int64_t now) {
  auto& c = *peer.conn_;
  if (c.unproven) {
    // An endpoint that sends nothing gets no more pings than the allowance keeps room for
    // (kProofPingReserve), whatever the timers: a forged source is sent that many at most
    // before it times out, and a client heard from since our latest ask is asked again.
    if (c.lastPacketMs > c.proofAskedMs) c.proofUnheard = 0;
    c.nextPingMs = now + options_.pingIntervalMs;
    if (c.proofUnheard >= kProofPingWindow) return;
    c.proofUnheard++;
    c.proofAskedMs = now;
  }
  c.pingSequence = NextSequence(c.pingSequence);
  if (c.unproven && c.proofWindow < kProofPingWindow) c.proofWindow++;
  // The ping before, still unanswered, may raise the round trip (lost pongs).
  c.roundTrip.PingSent(c.pingSequence, now);
  peer.rttMs_ = c.roundTrip.PingAverageMs();
  c.nextPingMs = now + options_.pingIntervalMs;
  std::array<std::uint8_t, kPingSize> ping{};
  WritePing(peer.dialect_, ping, peer.connectionNumber_, c.pingSequence);
  SendToPeer(peer, ping);
}

void NetHost::FlushPeer(NetPeer& peer, std::int64_t now) {
  auto& c = *peer.conn_;
  PeerSink sink(*this, peer);
  ChannelIo io{sink, pool_, peer.dialect_, peer.connectionNumber_, now, c.roundTrip};
  for (std::size_t i = 0; i < std::size(c.reliable); ++i) {
    UpdateBusyChannel(c.reliable[i], ReliableChannelBit(i), c.busyChannels, io);
  }
  // Reliable packets that did not fit an unproven peer's budget are sent again; the rest
  // stays queued until the proof (nothing of it is lost meanwhile).
  if (c.unproven) {
    FlushMerge(peer);
    AskForProof(peer, now);
    return;
  }
  for (std::size_t i = 0; i < std::size(c.sequenced); ++i) {
    UpdateBusyChannel(c.sequenced[i], SequencedChannelBit(i), c.busyChannels, io);
  }
  while (!c.unreliable.Empty()) {
    const auto packet = c.unreliable.Front();
    const std::size_t held = CompactPacketQueue::HeldBytes(packet.size());
    SendThroughMerge(peer, packet);
    c.unreliable.PopFront(pool_);
    queued_.Give(c.queuedBytes, held);
  }
  FlushMerge(peer);
}

void NetHost::SendThroughMerge(NetPeer& peer, std::span<const std::uint8_t> packet) {
  if (packet.size() >= kMergeBareThreshold) return SendToPeer(peer, packet);
  if (!merge_.Holds(peer)) FlushMergeOwner();
  if (!merge_.Fits(packet.size())) FlushMerge(peer);
  merge_.Append(peer, packet);
}

void NetHost::FlushMerge(NetPeer& peer) {
  if (!merge_.Holds(peer)) return;
  if (const auto datagram = merge_.Datagram(peer.dialect_, peer.connectionNumber_);
      !datagram.empty()) {
    SendToPeer(peer, datagram);
  }
  merge_.Clear();
}

void NetHost::FlushMergeOwner() {
  if (NetPeer* owner = merge_.Owner()) FlushMerge(*owner);
}

void NetHost::SendToPeer(NetPeer& peer, std::span<const std::uint8_t> packet) {
  auto& c = *peer.conn_;
  if (c.budgeted || c.unproven) {
    // Once something waits for the proof, the messages after it wait too, and no packet takes
    // the bytes of the allowance that the ones after it need (UnprovenReserve()).
    std::size_t reserve = 0;
    bool waits = false;
    std::optional<PacketProperty> property;
    if (c.unproven) {
      property = packet.empty() ? std::nullopt : DecodeProperty(peer.dialect_, packet[0]);
      reserve = UnprovenReserve(property);
      waits =
          c.withheld &&
          (property == PacketProperty::Channeled || property == PacketProperty::ReliableMerged ||
           property == PacketProperty::Merged || property == PacketProperty::Unreliable);
    }
    if (packet.size() + reserve > c.sendBudget || waits) {
      // A Disconnect whose data no longer fits goes without it: its client learns that the
      // connection ended, if not why, rather than waiting for its timeout.
      if (property != PacketProperty::Disconnect || kDisconnectHeaderSize > c.sendBudget) {
        stats_.sendsWithheld++;
        c.withheld = true;
        return;
      }
      packet = packet.first(kDisconnectHeaderSize);
    }
    c.sendBudget -= packet.size();
  }
  SendRaw(peer.remote_, packet, &peer);
}

void NetHost::SendRaw(const Endpoint& to, std::span<const std::uint8_t> packet, NetPeer* peer) {
  stats_.packetsSent++;
  stats_.bytesSent += packet.size();
  if (tap_) tap_(packet, to);
  UdpSocket& socket = to.IsV6() ? socket6_ : socket4_;
  if (!socket.IsOpen()) return;
  // Leaves with the batch at the end of the pass (or of the call from another thread).
  send_.Add(packet, to, peer ? peer->id_ : -1, socket);
}

void NetHost::SendSmall(const Endpoint& to, Dialect dialect, PacketProperty property,
                        NetPeer* peer) {
  const std::array<std::uint8_t, 1> packet{EncodeProperty(dialect, property)};
  SendRaw(to, packet, peer);
}

bool NetHost::Send(NetPeer& peer, std::span<const std::uint8_t> data, DeliveryMethod method) {
  Entry entry(*this);
  if (peer.state_ != PeerState::Connected || !peer.conn_ || peer.conn_->cutOff) {
    stats_.sendsRefused++;
    stats_.sendsToEndedPeers++;
    return false;
  }
  const SendRefusal refusal = EnqueueMessage(peer, data, method);
  if (refusal == SendRefusal::None) {
    // A reliable message that can only wait (its window is full, or the peer's sends wait
    // for its proof) needs no serving now: the ack that frees a slot, or the proof, schedules
    // the peer. A burst of small messages to thousands of peers (a restart's join notices)
    // then costs each pass their bytes, not a serving of every peer it reached.
    const auto& c = *peer.conn_;
    const auto& channel = c.reliable[static_cast<std::uint8_t>(method) / 2];
    const bool waits =
        IsReliable(method) && channel && ((c.unproven && c.withheld) || channel->WindowFull());
    if (!waits) peers_.MarkDirty(peer);
    return true;
  }
  stats_.sendsRefused++;
  // A message that must arrive and cannot be queued ends the connection: the receiver would
  // otherwise hold a stream with a hole, and nobody would know.
  const bool mustArrive =
      method != DeliveryMethod::Unreliable && method != DeliveryMethod::Sequenced;
  if (refusal == SendRefusal::TooLarge && !IsReliable(method)) {
    // The caller's mistake, the same for every peer.
    stats_.sendsTooLarge++;
  } else if (!mustArrive) {
    stats_.sendsOverBudget++;
  } else {
    CutOff(peer);
  }
  return false;
}

void NetHost::CutOff(NetPeer& peer) {
  // Ended at the start of the next service pass or update, not here: the owner may be walking
  // its own tables while it sends, and the end raises its disconnect event.
  if (peers_.MarkCutOff(peer)) stats_.peersCutOffOverBudget++;
}

void NetHost::EndCutOffPeers() {
  if (!peers_.HasCutOff()) return;
  peers_.TakeCutOff(cutOffScratch_);
  for (auto& peer : cutOffScratch_) {
    if (peer->state_ != PeerState::Connected) continue;
    log_.Disconnected(peer->remote_, "queued budget exceeded");
    EndConnection(*peer, DisconnectReason::DisconnectPeerCalled, options_.sendBudgetDisconnectData,
                  true, true);
  }
  cutOffScratch_.clear();
}

std::size_t NetHost::QueuedCost(std::size_t size, DeliveryMethod method) {
  if (method == DeliveryMethod::Unreliable) {
    if (size > kMaxUnreliablePayload) return 0;
    return CompactPacketQueue::HeldBytes(kUnreliableHeaderSize + size);
  }
  const bool reliable = IsReliable(method);
  const bool fragment = size > kMaxChanneledPayload;
  if (fragment && !reliable) return 0;
  const std::size_t parts = fragment ? (size + kMaxFragmentPayload - 1) / kMaxFragmentPayload : 1;
  if (parts > kMaxFragmentsPerMessage) return 0;
  // Reliable packets wait in their channel's compact queue; sequenced ones in a buffer each.
  if (reliable && fragment) {
    const std::size_t last = size - (parts - 1) * kMaxFragmentPayload;
    return (parts - 1) * CompactPacketQueue::HeldBytes(kMtu) +
           CompactPacketQueue::HeldBytes(kChanneledHeaderSize + kFragmentHeaderSize + last);
  }
  if (reliable) return CompactPacketQueue::HeldBytes(kChanneledHeaderSize + size);
  return parts * kQueuedPacketCost;
}

SendRoom NetHost::QueueRoom(const NetPeer& peer) const {
  Entry entry(*this);
  if (peer.state_ != PeerState::Connected || !peer.conn_ || peer.conn_->cutOff) return {};
  const std::size_t used = peer.conn_->queuedBytes;
  SendRoom result{used, 0, queued_.perPeerLimit};
  result.room = queued_.Room(used);
  const auto& ordered =
      peer.conn_->reliable[static_cast<std::size_t>(DeliveryMethod::ReliableOrdered) / 2];
  if (ordered) {
    result.orderedQueued = ordered->Queued();
    result.orderedDelivered = ordered->Delivered();
  }
  return result;
}

NetHost::SendRefusal NetHost::EnqueueMessage(NetPeer& peer, std::span<const std::uint8_t> data,
                                             DeliveryMethod method) {
  auto& c = *peer.conn_;
  const std::uint8_t cn = peer.connectionNumber_;
  const auto channelId = static_cast<std::uint8_t>(method);
  // No cost: no packet of the method carries a message of this size.
  const std::size_t held = QueuedCost(data.size(), method);
  if (held == 0) return SendRefusal::TooLarge;
  if (!queued_.Fits(c.queuedBytes, held)) return SendRefusal::OverBudget;
  queued_.Take(c.queuedBytes, held);
  if (method == DeliveryMethod::Unreliable) {
    // Written straight into the queue: no pooled buffer is touched per message.
    c.unreliable.Push(MakeHeader(peer.dialect_, PacketProperty::Unreliable, cn), data, pool_);
    return SendRefusal::None;
  }
  const bool reliable = IsReliable(method);
  const bool fragment = data.size() > kMaxChanneledPayload;
  const std::size_t parts =
      fragment ? (data.size() + kMaxFragmentPayload - 1) / kMaxFragmentPayload : 1;

  ReliableChannel* reliableChannel = nullptr;
  SequencedChannel* sequencedChannel = nullptr;
  if (reliable) {
    auto& ch = c.reliable[channelId / 2];
    if (!ch)
      ch = std::make_unique<ReliableChannel>(channelId, method == DeliveryMethod::ReliableOrdered);
    reliableChannel = ch.get();
  } else {
    auto& ch = c.sequenced[channelId / 2];
    if (!ch)
      ch = std::make_unique<SequencedChannel>(channelId,
                                              method == DeliveryMethod::ReliableSequenced);
    sequencedChannel = ch.get();
  }
  if (reliableChannel && !fragment) {
    // A whole reliable message is written straight into its channel's queue: the same packet,
    // without a pooled buffer in between (a restart's millions of join notices are such).
    std::array<std::uint8_t, kChanneledHeaderSize> header{};
    WriteChanneledHeader(peer.dialect_, PacketProperty::Channeled, header, cn, 0, channelId, false);
    reliableChannel->Enqueue(header, data, pool_);
    c.busyChannels |= ReliableChannelBit(channelId / 2);
    return SendRefusal::None;
  }
  if (fragment) c.fragmentId = static_cast<std::uint16_t>(c.fragmentId + 1);
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t offset = part * kMaxFragmentPayload;
    const std::size_t length =
        fragment ? std::min(kMaxFragmentPayload, data.size() - offset) : data.size();
    PacketPtr packet = pool_.Acquire();
    WriteChanneledHeader(peer.dialect_, PacketProperty::Channeled, packet->bytes, cn, 0, channelId,
                         fragment);
    std::size_t header = kChanneledHeaderSize;
    if (fragment) {
      header = WriteFragmentHeader(packet->bytes, c.fragmentId, static_cast<std::uint16_t>(part),
                                   static_cast<std::uint16_t>(parts));
    }
    if (length > 0) std::memcpy(&packet->bytes[header], data.data() + offset, length);
    packet->size = header + length;
    if (reliableChannel) {
      reliableChannel->Enqueue(std::move(packet), pool_);
    } else {
      sequencedChannel->Enqueue(std::move(packet));
    }
  }
  c.busyChannels |=
      reliable ? ReliableChannelBit(channelId / 2) : SequencedChannelBit(channelId / 2);
  return SendRefusal::None;
}

}  // namespace platform::transport
