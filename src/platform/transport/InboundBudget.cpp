#include "platform/transport/InboundBudget.h"

#include <algorithm>

#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

namespace {

bool IsBudgetRefusal(FragmentAssembler::DropReason reason) {
  return reason == FragmentAssembler::DropReason::TooManyMessages ||
         reason == FragmentAssembler::DropReason::OverBudget;
}

}  // namespace

InboundBudget::InboundBudget(const TransportOptions& options, TransportStatistics& stats,
                             TransportLog& log)
    : options_(options), stats_(stats), log_(log) {
  share_.Configure(options_.maxInboundMessagesTotalPerSecond,
                   options_.maxInboundBytesTotalPerSecond, kInboundSliceMs);
}

std::optional<InboundBudget::Count> InboundBudget::CountReliable(
    PeerConnection& c, const Endpoint& remote, Dialect dialect,
    std::span<const std::uint8_t> packet, SharedBudget& reassembly, std::int64_t now) {
  const auto parsed = ParseChanneled(packet);
  if (!parsed) return std::nullopt;
  Count count{1, parsed->payload.size()};
  if (DecodeProperty(dialect, packet[0]) == PacketProperty::ReliableMerged) {
    // The items it will be delivered as, up to where delivery's parse stops.
    count = {};
    for (std::size_t pos = kChanneledHeaderSize; pos + kMergeEntryOverhead <= packet.size();) {
      const std::size_t length = wire::LoadU16(&packet[pos]);
      pos += kMergeEntryOverhead;
      if (length > packet.size() - pos) break;
      count.messages++;
      count.bytes += length;
      pos += length;
    }
    count.messages = std::max<std::size_t>(count.messages, 1);
  } else if (parsed->fragmented) {
    const auto reason = c.fragments.Check(*parsed, parsed->channelId, reassembly);
    if (IsBudgetRefusal(reason)) {
      stats_.fragmentsDeferred++;
      log_.ReportInbound(stats_, now);
      return std::nullopt;
    }
    if (reason != FragmentAssembler::DropReason::None) {
      log_.Dropped(remote, "fragment refused", "Channeled.fragment");
      return std::nullopt;
    }
    // A fragmented message is one message, counted with its first part.
    count.messages = parsed->fragmentPart == 0 ? 1 : 0;
  }
  return count;
}

InboundBudget::Verdict InboundBudget::Admit(PeerConnection& c, const Endpoint& remote,
                                            std::size_t messages, std::size_t bytes, bool reliable,
                                            std::int64_t now, std::size_t peers) {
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
    log_.Disconnected(remote, "inbound budget exceeded");
    return Verdict::Flooding;
  }
  const bool own =
      c.inboundAdmitted + static_cast<int>(messages) <= options_.maxInboundMessagesPerSecond &&
      c.inboundAdmittedBytes + bytes <= options_.maxInboundBytesPerSecond;
  if (own) {
    share_.Advance(now, peers);
    if (share_.Admit(c.inboundShare, messages, bytes)) {
      c.inboundAdmitted += static_cast<int>(messages);
      c.inboundAdmittedBytes += bytes;
      if (reliable) c.inboundMessages.Add(static_cast<int>(messages) - 1);
      return Verdict::Taken;
    }
    (reliable ? stats_.reliableDeferredForShare : stats_.messagesDroppedForShare)++;
  } else {
    (reliable ? stats_.reliableDeferred : stats_.messagesDropped)++;
    // One line per peer and window at most, under the endpoint's cap; it tells what became of
    // the packet that opened it: a reliable one was deferred (its sender sends it again).
    const bool first = !c.inboundThrottled;
    c.inboundThrottled = true;
    if (first && reliable) log_.Deferred(remote, "inbound budget spent", "messages");
    if (first && !reliable) log_.Dropped(remote, "inbound budget spent", "messages");
  }
  log_.ReportInbound(stats_, now);
  return Verdict::Refused;
}

bool InboundBudget::Shed(PeerConnection& c, std::size_t size, std::int64_t now) {
  // Only what the full path would refuse as well: inside the peer's one-second window, under
  // the harder limit, its share spent.
  if (!share_.ShutOut(c.inboundShare, now) || c.inboundMessages.Expired(now) ||
      c.inboundMessages.Count() >= options_.disconnectInboundMessagesPerSecond ||
      c.inboundBytes + size > options_.disconnectInboundBytesPerSecond) {
    return false;
  }
  c.lastPacketMs = now;
  c.inboundMessages.Add(1);
  c.inboundBytes += size - kUnreliableHeaderSize;
  // Still offered: what keeps the share enforced while a flood goes on.
  share_.CountShed(c.inboundShare, 1, size - kUnreliableHeaderSize);
  stats_.messagesDroppedForShare++;
  return true;
}

}  // namespace platform::transport
