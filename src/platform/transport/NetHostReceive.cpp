/*
 * Turns each raw datagram into a connection event, a reply or a delivered message. ProcessDatagram
 * settles the numbering, checks the size and header, and handles the kinds that open or close
 * connections; the rest go to ProcessPeerPacket, which checks the connection number and the peer's
 * state. A merged packet is split and its entries go back through ProcessPeerPacket, one level
 * deep. Channeled data passes through per-peer channels made on first use, and its messages end in
 * DeliverMessage. The arrival time is read from receivedMs_ and not set here, so it must be
 * current before ProcessDatagram runs.
 */
#include <cstring>

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/PeerSink.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

namespace {

// The kind a numbering reads, when the datagram has that kind's shape.
std::optional<PacketProperty> ReadKind(Dialect dialect, std::span<const std::uint8_t> data) {
  // Reads the first byte unchecked, so the data must not be empty; ProcessDatagram rejects empty
  // datagrams before it gets here.
  const auto property = DecodeProperty(dialect, data[0]);
  if (!property || data.size() < HeaderSize(*property)) return std::nullopt;
  // The fragment flag is valid on Channeled alone, and the packet must then have room for both
  // headers.
  if (IsFragmented(data[0]) && (*property != PacketProperty::Channeled ||
                                data.size() < kChanneledHeaderSize + kFragmentHeaderSize)) {
    return std::nullopt;
  }
  return property;
}

// Kinds that a server answers with PeerNotFound when their endpoint has no peer.
bool AnsweredWhenUnknown(PacketProperty property) {
  // The listed kinds open, refuse or close a connection, or need none. What falls to the default,
  // such as a ping, data or an ack, implies a connection the sender still believes in, so it is
  // worth telling that there is none.
  switch (property) {
    case PacketProperty::ConnectRequest:
    case PacketProperty::ConnectAccept:
    case PacketProperty::Disconnect:
    case PacketProperty::PeerNotFound:
    case PacketProperty::InvalidProtocol:
    case PacketProperty::UnconnectedMessage:
    case PacketProperty::Broadcast:
    case PacketProperty::NatMessage:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Returns true when at least one numbering can read the datagram, even if nothing was sent back;
// on false ProcessDatagram goes on to report the bad input.
bool NetHost::AnswerEitherReading(std::span<const std::uint8_t> data, const Endpoint& from) {
  // Each numbering's reading that a server answers gets its own 1-byte PeerNotFound. A
  // client ignores the other numbering's byte (2.x reads 0e as ShutdownOk, 1.x reads 0f as
  // InvalidProtocol, both meaningless once connected), so a client of either numbering ends
  // with PeerNotFound. Never more bytes go back than came.
  const Dialect preferred = options_.unknownEndpointDialect;
  const std::array<Dialect, 2> order{preferred,
                                     preferred == Dialect::V1 ? Dialect::V2 : Dialect::V1};
  bool valid = false;
  std::size_t answered = 0;
  for (const Dialect dialect : order) {
    const auto property = ReadKind(dialect, data);
    if (!property) continue;
    valid = true;
    // Each answer is one byte, so the count sent is also the bytes sent. For a 1-byte datagram
    // that both numberings read as a ping, the first pass sends (0 + 1 is not above 1) and the
    // second is skipped (1 + 1 is), which is why the preferred numbering comes first. From two
    // bytes on, both can be answered.
    if (!AnsweredWhenUnknown(*property) || answered + 1 > data.size()) continue;
    SendSmall(from, dialect, PacketProperty::PeerNotFound, nullptr);
    answered++;
  }
  return valid;
}

void NetHost::ProcessDatagram(std::span<const std::uint8_t> data, const Endpoint& from) {
  stats_.packetsReceived++;
  stats_.bytesReceived += data.size();
  // Must come before anything that reads data[0], here and in the functions called below.
  if (data.empty()) return BadInput("empty datagram", "size", from);
  if (data.size() > kMaxDatagramSize) return BadInput("oversized datagram", "size", from);

  NetPeer* peer = peers_.Find(from);
  // An endpoint with no listed peer may still have a refusal under way; it is then treated as the
  // peer below, with its own numbering and state.
  if (!peer) peer = handshake_.FindRefusal(from);
  // A known peer keeps the numbering it already has; only for an unknown endpoint is it worked out
  // from the datagram.
  std::optional<Dialect> chosen = peer ? peer->dialect_ : handshake_.DialectForUnknown(data, from);
  if (!chosen) {
    if (AnswerEitherReading(data, from)) return;
    // Neither numbering reads it: reported in the default one.
    chosen = options_.unknownEndpointDialect;
  }
  const Dialect dialect = *chosen;
  const auto property = DecodeProperty(dialect, data[0]);
  if (!property) return BadInput("unknown packet kind", "property", from);
  const std::size_t header = HeaderSize(*property);
  if (data.size() < header) return BadInput("truncated packet", PropertyName(*property), from);
  // The same shape check as in ReadKind, repeated because a datagram whose numbering was already
  // chosen never went through ReadKind, and because here each failure is reported by its own
  // reason.
  if (IsFragmented(data[0]) &&
      (*property != PacketProperty::Channeled || data.size() < header + kFragmentHeaderSize)) {
    return BadInput("bad fragment header", PropertyName(*property), from);
  }

  // These kinds are handled before the check for a missing peer, since several of them are valid
  // without one. Those meant for the other role are ignored without a reply.
  switch (*property) {
    case PacketProperty::ConnectRequest:
      if (role_ == Role::Server) handshake_.OnConnectRequest(peer, data, from, dialect);
      return;
    case PacketProperty::ConnectAccept:
      if (role_ == Role::Client && peer) handshake_.OnConnectAccept(*peer, data);
      return;
    case PacketProperty::Disconnect:
      return HandleDisconnect(peer, data, from, dialect);
    case PacketProperty::PeerNotFound:
      return HandlePeerNotFound(peer, data, from, dialect);
    case PacketProperty::InvalidProtocol:
      // Only an attempt still in progress can fail this way; once connected, the same byte is
      // ignored.
      if (role_ == Role::Client && peer && peer->state_ == PeerState::Outgoing) {
        EndConnection(*peer, DisconnectReason::InvalidProtocol, {}, false, true);
      }
      return;
    case PacketProperty::UnconnectedMessage:
    case PacketProperty::Broadcast:
    case PacketProperty::NatMessage:
      return;
    default:
      break;
  }
  if (!peer) {
    // Answer no larger than the datagram: the 1-byte PeerNotFound.
    if (role_ == Role::Server) SendSmall(from, dialect, PacketProperty::PeerNotFound, nullptr);
    return;
  }
  ProcessPeerPacket(*peer, data, *property, false);
}

void NetHost::HandleDisconnect(NetPeer* peer, std::span<const std::uint8_t> data,
                               const Endpoint& from, Dialect dialect) {
  const auto packet = ParseDisconnect(data);
  if (!packet) return BadInput("truncated packet", "Disconnect", from);
  // Without a peer the Disconnect is still confirmed, so a sender that repeats it after our side
  // has forgotten the connection gets its answer.
  if (!peer) return SendSmall(from, dialect, PacketProperty::ShutdownOk, nullptr);
  auto& c = *peer->conn_;
  // Both the number and the connect time must match, so a late Disconnect from an earlier
  // connection of the same endpoint cannot end the present one.
  if (packet->connectionNumber != peer->connectionNumber_ || packet->connectTime != c.connectTime) {
    stats_.packetsDropped++;
    return;
  }
  c.lastPacketMs = receivedMs_;
  // The same packet means a close or a rejection depending on how far the connection had got. In
  // both cases ShutdownOk is sent while the peer is still in its old state, before EndConnection
  // runs.
  switch (peer->state_.load()) {
    case PeerState::Connected:
      SendSmall(from, dialect, PacketProperty::ShutdownOk, peer);
      EndConnection(*peer, DisconnectReason::RemoteConnectionClose, packet->data, false, true);
      return;
    case PeerState::Outgoing:
      SendSmall(from, dialect, PacketProperty::ShutdownOk, peer);
      EndConnection(*peer, DisconnectReason::ConnectionRejected, packet->data, false, true);
      return;
    case PeerState::ShutdownRequested:
    case PeerState::Disconnected:
      // Both sides may disconnect at once, or the other side may repeat its Disconnect: theirs
      // finishes our shutdown without waiting for a ShutdownOk, and each repeat is confirmed
      // again.
      peer->state_ = PeerState::Disconnected;
      SendSmall(from, dialect, PacketProperty::ShutdownOk, peer);
      return;
  }
}

// Losing a connection this way takes an exchange. A 1-byte PeerNotFound only makes a connected
// host send a longer probe; a host that has no peer for the probe answers with two bytes, the
// second being 1, and that answer ends the connection. A lone 1-byte packet, perhaps stale,
// therefore ends nothing.
void NetHost::HandlePeerNotFound(NetPeer* peer, std::span<const std::uint8_t> data,
                                 const Endpoint& from, Dialect dialect) {
  if (!peer) {
    if (data.size() > 1) {
      const std::array<std::uint8_t, 2> answer{
          EncodeProperty(dialect, PacketProperty::PeerNotFound), 1};
      SendRaw(from, answer, nullptr);
    }
    return;
  }
  if (peer->state_ != PeerState::Connected) return;
  auto& c = *peer->conn_;
  if (data.size() == 1) {
    // Probe once per ping interval at most: the probe is larger than what prompted it.
    const auto now = Now();
    if (now - c.lastProbeMs < options_.pingIntervalMs) return;
    c.lastProbeMs = now;
    std::array<std::uint8_t, kPeerNotFoundProbeSize> probe{};
    WriteConnectAccept(peer->dialect_, PacketProperty::PeerNotFound, probe,
                       {c.connectTime, peer->connectionNumber_, true, peer->remoteId_});
    SendToPeer(*peer, probe);
  } else if (data.size() == 2 && data[1] == 1) {
    EndConnection(*peer, DisconnectReason::PeerNotFound, {}, false, true);
  }
}

// The order of the checks matters: a packet with another connection's number is dropped before
// lastPacketMs is touched, so leftovers of an old connection cannot keep this one alive.
void NetHost::ProcessPeerPacket(NetPeer& peer, std::span<const std::uint8_t> data,
                                PacketProperty property, bool inner) {
  auto& c = *peer.conn_;
  // ShutdownOk is exempt because a host without a peer sends it too (see HandleDisconnect) and
  // then has no connection number to give.
  if (property != PacketProperty::ShutdownOk &&
      ConnectionNumberOf(data[0]) != peer.connectionNumber_) {
    stats_.packetsDropped++;
    return;
  }
  const PeerState state = peer.state_;
  if (state == PeerState::Outgoing) return;
  c.lastPacketMs = receivedMs_;
  if (state == PeerState::ShutdownRequested) {
    // While shutting down, ShutdownOk is the one packet that still has an effect; late data is not
    // delivered.
    if (property == PacketProperty::ShutdownOk) peer.state_ = PeerState::Disconnected;
    return;
  }
  if (state == PeerState::Disconnected) return;

  switch (property) {
    case PacketProperty::Merged:
      // Refusing a merged packet inside another keeps the recursion with ProcessMerged to a single
      // level.
      if (inner) return BadInput("nested merged packet", "Merged", peer.remote_);
      return ProcessMerged(peer, data);
    case PacketProperty::Ping: {
      const auto sequence = ParsePing(data);
      // The signed distance must be positive: after ping 5, a second 5 gives 0 and is ignored,
      // while 6 gives 1 and is answered.
      if (!sequence || RelativeSequence(*sequence, c.remotePingSequence) <= 0) return;
      // An 11-byte pong for a 3-byte ping: a few per second, whatever the peer sends.
      const auto now = receivedMs_;
      if (!c.pongs.TryTake(now, options_.maxPongsPerSecond)) {
        stats_.pongsSkipped++;
        return;
      }
      // Stored only once a pong is granted, so a skipped ping does not count as answered.
      c.remotePingSequence = *sequence;
      std::array<std::uint8_t, kPongSize> pong{};
      WritePong(peer.dialect_, pong, peer.connectionNumber_, *sequence, clock_->UtcTicks());
      SendRaw(peer.remote_, pong, &peer);
      return;
    }
    case PacketProperty::Pong:
      return ProcessPong(peer, data);
    case PacketProperty::Ack:
      return ProcessAck(peer, data);
    case PacketProperty::Channeled:
    case PacketProperty::ReliableMerged:
      return ProcessChanneled(peer, data, property);
    case PacketProperty::Unreliable:
      // Nothing has charged the budget for this message yet, hence false: DeliverMessage does it.
      return DeliverMessage(peer, data.subspan(kUnreliableHeaderSize),
                            static_cast<std::uint8_t>(DeliveryMethod::Unreliable), false);
    case PacketProperty::MtuCheck: {
      if (!ParseMtuPacket(data)) return BadInput("bad mtu check", "MtuCheck", peer.remote_);
      // The check is echoed at its full size with only the header byte changed. The received data
      // is read-only, so the change is made in a pooled packet, which must go back to the pool
      // after the send.
      PacketPtr ok = pool_.Acquire();
      std::memcpy(ok->bytes.data(), data.data(), data.size());
      ok->size = data.size();
      ok->bytes[0] = MakeHeader(peer.dialect_, PacketProperty::MtuOk, peer.connectionNumber_);
      SendRaw(peer.remote_, ok->View(), &peer);
      pool_.Release(std::move(ok));
      return;
    }
    // Nothing more to do: their arrival has already refreshed lastPacketMs above.
    case PacketProperty::MtuOk:
    case PacketProperty::ShutdownOk:
    case PacketProperty::Empty:
      return;
    default:
      return BadInput("unexpected packet kind", PropertyName(property), peer.remote_);
  }
}

void NetHost::ProcessMerged(NetPeer& peer, std::span<const std::uint8_t> data) {
  const std::uint8_t unreliable =
      MakeHeader(peer.dialect_, PacketProperty::Unreliable, peer.connectionNumber_);
  std::size_t pos = kMergeHeaderSize;
  // The state is read again for each entry, since an earlier one may have ended the connection,
  // for example by flooding.
  while (pos + kMergeEntryOverhead <= data.size() && peer.state_ == PeerState::Connected) {
    const std::size_t length = wire::LoadU16(&data[pos]);
    pos += kMergeEntryOverhead;
    // A zero length ends the packet quietly; it also guarantees that entry[0] below exists.
    if (length == 0) return;
    // Compared with what is left after the length field: a length of 5 with 4 bytes left is an
    // error. Entries before it have already been processed and stay so.
    if (length > data.size() - pos)
      return BadInput("merged entry past end", "Merged.length", peer.remote_);
    const auto entry = data.subspan(pos, length);
    pos += length;
    // Once a flooding peer's share of the slice is spent, each of its messages costs a
    // compare and a few counts.
    if (entry[0] == unreliable && inbound_.Share().ShutOut(peer.conn_->inboundShare, receivedMs_) &&
        ShedUnreliable(peer, entry)) {
      continue;
    }
    // ProcessDatagram checked only the outer packet, so each entry needs the same kind, size and
    // fragment checks before it is parsed.
    const auto property = DecodeProperty(peer.dialect_, entry[0]);
    if (!property) return BadInput("unknown packet kind", "Merged.property", peer.remote_);
    if (entry.size() < HeaderSize(*property) ||
        (IsFragmented(entry[0]) && (*property != PacketProperty::Channeled ||
                                    entry.size() < kChanneledHeaderSize + kFragmentHeaderSize))) {
      return BadInput("truncated packet", "Merged.entry", peer.remote_);
    }
    // Kinds that open or close a connection are accepted only as datagrams of their own; the rest
    // are handled as if they had arrived alone, connection number check included.
    switch (*property) {
      case PacketProperty::ConnectRequest:
      case PacketProperty::ConnectAccept:
      case PacketProperty::Disconnect:
      case PacketProperty::PeerNotFound:
      case PacketProperty::InvalidProtocol:
        return BadInput("connection packet inside merged", PropertyName(*property), peer.remote_);
      default:
        ProcessPeerPacket(peer, entry, *property, true);
    }
  }
}

void NetHost::ProcessPong(NetPeer& peer, std::span<const std::uint8_t> data) {
  auto& c = *peer.conn_;
  const auto pong = ParsePong(data);
  if (!pong) return;
  // Runs before the round trip is looked at, so a pong that times nothing is still judged as proof
  // or as a guess.
  if (c.unproven) CheckProof(peer, pong->sequence);
  // Each of the latest pings is timed by its own pong, once, whichever of them it answers.
  const int delayBefore = c.roundTrip.ResendDelayMs();
  const auto answered = c.roundTrip.PongArrived(pong->sequence, Now());
  if (!answered) return;
  const std::int64_t elapsed = *answered;
  peer.rttMs_ = c.roundTrip.PingAverageMs();
  // A shorter delay brings the resends of what is in flight forward.
  if (c.roundTrip.ResendDelayMs() < delayBefore) ScheduleNow(peer);
  // The pong's time is the peer's own and can be anything: the sum wraps, as the peer's
  // arithmetic does, instead of overflowing.
  const auto remote = static_cast<std::uint64_t>(pong->ticks) +
                      static_cast<std::uint64_t>(elapsed * kTicksPerMs / 2) -
                      static_cast<std::uint64_t>(clock_->UtcTicks());
  // The peer's clock minus ours, taking half the round trip as the pong's way back. If the peer is
  // 5000 ms ahead and the pong took 40 of an 80 ms round trip, its stamp is 4960 ms above our
  // clock on arrival, and adding 40 gives 5000. A peer that is behind gives a negative value.
  peer.remoteDeltaTicks_ = static_cast<std::int64_t>(remote);
}

void NetHost::ProcessAck(NetPeer& peer, std::span<const std::uint8_t> data) {
  const auto ack = ParseAck(data);
  if (!ack || ack->channelId >= kChannelIdCount) {
    return BadInput("bad channel id", "Ack.channelId", peer.remote_);
  }
  auto& c = *peer.conn_;
  PeerSink sink(*this, peer);
  ChannelIo io{sink, pool_, peer.dialect_, peer.connectionNumber_, receivedMs_, c.roundTrip};
  bool ok = true;
  switch (static_cast<DeliveryMethod>(ack->channelId)) {
    case DeliveryMethod::ReliableUnordered:
    case DeliveryMethod::ReliableOrdered: {
      auto& channel = c.reliable[ack->channelId / 2];
      if (channel) ok = channel->ProcessAck(data, io);
      // Window room for the waiting packets, or packets the ack showed lost: they go at the end
      // of this pass, not at the next periodic update (a window-bound transfer would lose up
      // to an update interval on every round trip).
      if (ok && channel && (channel->HasWaiting() || channel->HasLost())) peers_.MarkDirty(peer);
      break;
    }
    case DeliveryMethod::ReliableSequenced:
      if (c.sequenced[1]) ok = c.sequenced[1]->ProcessAck(data, io);
      break;
    default:
      // The remaining method, plain Sequenced, is not acknowledged, so an ack that names it is
      // dropped.
      ok = false;
  }
  if (!ok) {
    stats_.packetsDropped++;
  } else {
    // An accepted ack sets reached_ but leaves unproven as it is; clearing that is left to
    // ProveAddress.
    peer.reached_ = true;
  }
}

// Reliable packets are handed whole to their ReliableChannel. For sequenced ones the budget, the
// order check and the delivery are all decided here.
void NetHost::ProcessChanneled(NetPeer& peer, std::span<const std::uint8_t> data,
                               PacketProperty property) {
  const auto packet = ParseChanneled(data);
  if (!packet) return BadInput("bad sequence", "Channeled.sequence", peer.remote_);
  if (packet->channelId >= kChannelIdCount) {
    return BadInput("bad channel id", "Channeled.channelId", peer.remote_);
  }
  auto& c = *peer.conn_;
  const auto method = static_cast<DeliveryMethod>(packet->channelId);
  PeerSink sink(*this, peer);
  ChannelIo io{sink, pool_, peer.dialect_, peer.connectionNumber_, receivedMs_, c.roundTrip};
  if (IsReliable(method)) {
    auto& channel = c.reliable[packet->channelId / 2];
    if (!channel) {
      channel = std::make_unique<ReliableChannel>(packet->channelId,
                                                  method == DeliveryMethod::ReliableOrdered);
    }
    // The channel is marked busy and the peer dirty whatever ProcessData returned, so a repeated
    // packet, whose ack may have been lost, also gets the peer looked at again.
    if (!channel->ProcessData(packet->sequence, data, io)) stats_.packetsDropped++;
    c.busyChannels |= ReliableChannelBit(packet->channelId / 2);
    peers_.MarkDirty(peer);
    return;
  }
  // A sequenced channel carries one whole message per packet, so merged and fragmented forms are
  // refused before a channel is made for them.
  if (property == PacketProperty::ReliableMerged || packet->fragmented) {
    return BadInput("fragment on a sequenced channel", "Channeled.flags", peer.remote_);
  }
  auto& channel = c.sequenced[packet->channelId / 2];
  if (!channel) {
    channel = std::make_unique<SequencedChannel>(packet->channelId,
                                                 method == DeliveryMethod::ReliableSequenced);
  }
  // A ReliableSequenced packet is acknowledged as it is taken, so the budget comes first; a
  // refused one is neither acknowledged nor taken, and its sender sends it again.
  const bool reliable = method == DeliveryMethod::ReliableSequenced;
  // Only a newer packet is charged; a duplicate passes on to ProcessData without using budget.
  // Past the check below, true means charged, which keeps DeliverMessage from charging again. A
  // plain Sequenced message stays false and is charged there.
  const bool admitted = reliable && role_ == Role::Server && channel->IsNewer(packet->sequence);
  if (admitted && !AdmitInbound(peer, 1, packet->payload.size(), true)) {
    stats_.packetsDropped++;
    return;
  }
  const bool deliver = channel->ProcessData(packet->sequence, io);
  c.busyChannels |= SequencedChannelBit(packet->channelId / 2);
  // Marked even when the packet is not delivered, so that a repeat can be acknowledged again.
  if (reliable) peers_.MarkDirty(peer);
  if (deliver) DeliverMessage(peer, packet->payload, packet->channelId, admitted);
}

// Unpacks a packet taken by a reliable channel into its messages. Each DeliverMessage call passes
// true, because reliable packets are charged as a whole, through AdmitReliable, and not per
// message.
void NetHost::DeliverReliable(NetPeer& peer, std::span<const std::uint8_t> packet) {
  const auto parsed = ParseChanneled(packet);
  if (!parsed) return;
  const auto property = DecodeProperty(peer.dialect_, packet[0]);
  if (property == PacketProperty::ReliableMerged) {
    std::size_t pos = kChanneledHeaderSize;
    // A message handler may end the connection, so the state is checked before each item. Unlike
    // in ProcessMerged, a zero length does not stop the loop: it is delivered as an empty message.
    while (pos + kMergeEntryOverhead <= packet.size() && peer.state_ == PeerState::Connected) {
      const std::size_t length = wire::LoadU16(&packet[pos]);
      pos += kMergeEntryOverhead;
      if (length > packet.size() - pos) {
        return BadInput("merged item past end", "ReliableMerged.length", peer.remote_);
      }
      DeliverMessage(peer, packet.subspan(pos, length), parsed->channelId, true);
      pos += length;
    }
    return;
  }
  // A packet that is neither merged nor a fragment is exactly one message.
  if (!parsed->fragmented) return DeliverMessage(peer, parsed->payload, parsed->channelId, true);
  const auto result =
      peer.conn_->fragments.Add(*parsed, parsed->channelId, receivedMs_, reassembly_, assembled_);
  // The part was checked when it was taken; an ordered channel's part held since can meet a
  // fuller budget. Acknowledged, it cannot be refused now.
  if (result == FragmentAssembler::Result::Dropped) {
    return CutOffUndeliverable(peer, "fragment refused after its acknowledgement");
  }
  if (result == FragmentAssembler::Result::Complete) {
    // Until the last part arrives nothing is delivered. The handler sees a view of assembled_,
    // which the host reuses for later messages, so it must copy what it wants to keep.
    DeliverMessage(peer, assembled_, parsed->channelId, true);
  }
}

}  // namespace platform::transport
