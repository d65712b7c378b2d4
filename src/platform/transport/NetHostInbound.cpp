// The inbound budgets: each peer's own, the endpoint's fair share among the peers, and the
// reassembly budget as far as it decides whether a reliable packet is taken.
#include <algorithm>

#include "platform/transport/NetHost.h"
#include "platform/transport/PacketProperty.h"
#include "platform/transport/Packets.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/WireBytes.h"

namespace platform::transport {

namespace {

bool IsBudgetRefusal(FragmentAssembler::DropReason reason) {
  return reason == FragmentAssembler::DropReason::TooManyMessages ||
         reason == FragmentAssembler::DropReason::OverBudget;
}

}  // namespace

void NetHost::DeliverMessage(NetPeer& peer, std::span<const std::uint8_t> message,
                             std::uint8_t channelId, bool admitted) {
  if (peer.state_ != PeerState::Connected) return;
  if (role_ == Role::Server && !admitted && !AdmitInbound(peer, 1, message.size(), false)) return;
  const bool unreliable = channelId == static_cast<std::uint8_t>(DeliveryMethod::Unreliable);
  const auto method = unreliable ? DeliveryMethod::Unreliable
                                 : static_cast<DeliveryMethod>(channelId % kChannelIdCount);
  const auto channel = static_cast<std::uint8_t>(unreliable ? 0 : channelId / kChannelIdCount);
  if (role_ == Role::Server) {
    const auto* listed = peers_.Listed(peer);
    if (listed == nullptr) return;
    if (serverEvents_.onMessageReceived)
      serverEvents_.onMessageReceived(*listed, message, channel, method);
  } else if (clientEvents_.onMessageReceived) {
    clientEvents_.onMessageReceived(message, channel, method);
  }
}

bool NetHost::AdmitReliable(NetPeer& peer, std::span<const std::uint8_t> packet) {
  if (role_ != Role::Server) return true;
  const auto parsed = ParseChanneled(packet);
  if (!parsed) return false;
  std::size_t messages = 1;
  std::size_t bytes = parsed->payload.size();
  if (DecodeProperty(peer.dialect_, packet[0]) == PacketProperty::ReliableMerged) {
    // The items it will be delivered as, up to where delivery's parse stops.
    messages = 0;
    bytes = 0;
    for (std::size_t pos = kChanneledHeaderSize; pos + kMergeEntryOverhead <= packet.size();) {
      const std::size_t length = wire::LoadU16(&packet[pos]);
      pos += kMergeEntryOverhead;
      if (length > packet.size() - pos) break;
      messages++;
      bytes += length;
      pos += length;
    }
    messages = std::max<std::size_t>(messages, 1);
  } else if (parsed->fragmented) {
    const auto reason = peer.conn_->fragments.Check(*parsed, parsed->channelId, reassembly_);
    if (IsBudgetRefusal(reason)) {
      stats_.fragmentsDeferred++;
      log_.ReportInbound(stats_, receivedMs_);
      return false;
    }
    if (reason != FragmentAssembler::DropReason::None) {
      log_.Dropped(peer.remote_, "fragment refused", "Channeled.fragment");
      return false;
    }
    // A fragmented message is one message, counted with its first part.
    messages = parsed->fragmentPart == 0 ? 1 : 0;
  }
  return AdmitInbound(peer, messages, bytes, true);
}

bool NetHost::AdmitInbound(NetPeer& peer, std::size_t messages, std::size_t bytes, bool reliable) {
  auto& c = *peer.conn_;
  const auto now = receivedMs_;
  if (c.inboundMessages.Roll(now)) {
    c.inboundBytes = 0;
    c.inboundAdmitted = 0;
    c.inboundAdmittedBytes = 0;
    c.inboundThrottled = false;
  }
  // A refused reliable packet comes again until it is taken: each time it counts as one
  // message, so an honest sender waiting for its turn never nears the harder limit.
  c.inboundMessages.Add(reliable ? 1 : static_cast<int>(messages));
  c.inboundBytes += bytes;
  if (c.inboundMessages.Count() > options_.disconnectInboundMessagesPerSecond ||
      c.inboundBytes > options_.disconnectInboundBytesPerSecond) {
    if (!reliable) stats_.messagesDropped++;
    stats_.peersCutOff++;
    log_.Disconnected(peer.remote_, "inbound budget exceeded");
    EndConnection(peer, DisconnectReason::DisconnectPeerCalled, options_.floodDisconnectData, true,
                  true);
    return false;
  }
  const bool own =
      c.inboundAdmitted + static_cast<int>(messages) <= options_.maxInboundMessagesPerSecond &&
      c.inboundAdmittedBytes + bytes <= options_.maxInboundBytesPerSecond;
  if (own) {
    inboundShare_.Advance(now, peers_.Size());
    if (inboundShare_.Admit(c.inboundShare, messages, bytes)) {
      c.inboundAdmitted += static_cast<int>(messages);
      c.inboundAdmittedBytes += bytes;
      if (reliable) c.inboundMessages.Add(static_cast<int>(messages) - 1);
      return true;
    }
    (reliable ? stats_.reliableDeferredForShare : stats_.messagesDroppedForShare)++;
  } else {
    (reliable ? stats_.reliableDeferred : stats_.messagesDropped)++;
    // One line per peer and window at most, under the endpoint's cap.
    const bool first = !c.inboundThrottled;
    c.inboundThrottled = true;
    if (first) log_.Dropped(peer.remote_, "inbound budget spent", "messages");
  }
  log_.ReportInbound(stats_, receivedMs_);
  return false;
}

bool NetHost::ShedUnreliable(NetPeer& peer, std::span<const std::uint8_t> packet) {
  auto& c = *peer.conn_;
  const auto now = receivedMs_;
  // Only what the full path would refuse as well: a connected server peer of this connection
  // number, inside its one-second window, under the harder limit, its share spent.
  if (role_ != Role::Server || !inboundShare_.ShutOut(c.inboundShare, now) ||
      peer.state_ != PeerState::Connected || packet.size() < kUnreliableHeaderSize ||
      ConnectionNumberOf(packet[0]) != peer.connectionNumber_ || c.inboundMessages.Expired(now) ||
      c.inboundMessages.Count() >= options_.disconnectInboundMessagesPerSecond ||
      c.inboundBytes + packet.size() > options_.disconnectInboundBytesPerSecond) {
    return false;
  }
  c.lastPacketMs = now;
  c.inboundMessages.Add(1);
  c.inboundBytes += packet.size() - kUnreliableHeaderSize;
  // Still offered: what keeps the share enforced while a flood goes on.
  inboundShare_.CountShed(c.inboundShare, 1, packet.size() - kUnreliableHeaderSize);
  stats_.messagesDroppedForShare++;
  return true;
}

void NetHost::CutOffUndeliverable(NetPeer& peer, std::string_view why) {
  stats_.peersCutOffUndeliverable++;
  log_.Disconnected(peer.remote_, why);
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, options_.floodDisconnectData, true,
                true);
}

}  // namespace platform::transport
