// The inbound side of the host: delivery to the owner, through the budgets (InboundBudget).
#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"

namespace platform::transport {

// The channel id packs the delivery method as the remainder by kChannelIdCount and the channel
// number as the quotient; Unreliable is tested first, so it is never split and reports channel 0.
void NetHost::DeliverMessage(NetPeer& peer, std::span<const std::uint8_t> message,
                             std::uint8_t channelId, bool admitted) {
  if (peer.state_ != PeerState::Connected) return;
  // A set admitted means the budget was already charged for this message, and charging again would
  // count it twice. A message refused here is dropped without an error.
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

// A packet may hold several messages, so they are counted first and charged together; one that
// cannot be counted is refused without a charge.
bool NetHost::AdmitReliable(NetPeer& peer, std::span<const std::uint8_t> packet) {
  if (role_ != Role::Server) return true;
  const auto count = inbound_.CountReliable(*peer.conn_, peer.remote_, peer.dialect_, packet,
                                            reassembly_, receivedMs_);
  return count && AdmitInbound(peer, count->messages, count->bytes, true);
}

// On a Flooding verdict the connection is ended before this returns, so after false a caller must
// check the peer's state again before it goes on with it.
bool NetHost::AdmitInbound(NetPeer& peer, std::size_t messages, std::size_t bytes, bool reliable) {
  const auto verdict = inbound_.Admit(*peer.conn_, peer.remote_, messages, bytes, reliable,
                                      receivedMs_, peers_.Size());
  if (verdict == InboundBudget::Verdict::Flooding) {
    EndConnection(peer, DisconnectReason::DisconnectPeerCalled, options_.floodDisconnectData, true,
                  true);
  }
  return verdict == InboundBudget::Verdict::Taken;
}

// Shed comes last in the chain, so only a packet with a full header and this connection's number,
// from a connected peer, reaches it.
bool NetHost::ShedUnreliable(NetPeer& peer, std::span<const std::uint8_t> packet) {
  return role_ == Role::Server && peer.state_ == PeerState::Connected &&
         packet.size() >= kUnreliableHeaderSize &&
         ConnectionNumberOf(packet[0]) == peer.connectionNumber_ &&
         inbound_.Shed(*peer.conn_, packet.size(), receivedMs_);
}

void NetHost::CutOffUndeliverable(NetPeer& peer, std::string_view why) {
  stats_.peersCutOffUndeliverable++;
  log_.Disconnected(peer.remote_, why);
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, options_.floodDisconnectData, true,
                true);
}

}  // namespace platform::transport
