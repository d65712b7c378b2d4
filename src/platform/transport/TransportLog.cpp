#include "platform/transport/TransportLog.h"

#include <string>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

void TransportLog::Dropped(const Endpoint& from, std::string_view reason, std::string_view field) {
  if (!TakeLine()) return;
  logger_.Warning("Dropped packet from {EndPoint}: {Reason} ({Field})", from.ToString(),
                  std::string(reason), std::string(field));
}

void TransportLog::Deferred(const Endpoint& from, std::string_view reason, std::string_view field) {
  if (!TakeLine()) return;
  logger_.Warning("Deferred packet from {EndPoint}: {Reason} ({Field})", from.ToString(),
                  std::string(reason), std::string(field));
}

void TransportLog::Disconnected(const Endpoint& peer, std::string_view reason) {
  if (!TakeLine()) return;
  logger_.Warning("Disconnected peer {EndPoint}: {Reason}", peer.ToString(), std::string(reason));
}

void TransportLog::ReportInbound(const TransportStatistics& stats, std::int64_t now) {
  const std::uint64_t refusals = stats.messagesDropped + stats.messagesDroppedForShare +
                                 stats.reliableDeferred + stats.reliableDeferredForShare +
                                 stats.fragmentsDeferred;
  if (refusals == inboundReported_ || now - inboundReportMs_ < kInboundReportIntervalMs) {
    return;
  }
  // A line the cap has no room for now is written at a later refusal or service pass.
  if (!TakeLine()) return;
  inboundReported_ = refusals;
  inboundReportMs_ = now;
  logger_.Warning(
      "Inbound budget since start: {Dropped} messages dropped ({DroppedForShare} for the "
      "endpoint's share), {Deferred} reliable packets deferred ({DeferredForShare} for the "
      "endpoint's share, {FragmentsDeferred} for reassembly)",
      stats.messagesDropped, stats.messagesDroppedForShare, stats.reliableDeferred,
      stats.reliableDeferredForShare, stats.fragmentsDeferred);
}

void TransportLog::ReportRefusals(const TransportStatistics& stats) {
  // A send to a peer that is ending is routine (the owner hears of the end after it, or tells
  // a leaving player goodbye): counted, never worth a Warning nor a line of the cap.
  const std::array<std::uint64_t, 3> totals{stats.sendsTooLarge, stats.sendsOverBudget,
                                            stats.peersCutOffOverBudget};
  if (totals == reportedRefusals_) return;
  const auto now = clock_.MonotonicMs();
  // A remote party can cause these, so the line shares the endpoint's cap; one that does not
  // fit is written by a later pass.
  if (now - lastRefusalReportMs_ < kRefusalReportIntervalMs || !TakeLine()) return;
  lastRefusalReportMs_ = now;
  reportedRefusals_ = totals;
  logger_.Warning(
      "Sends refused so far: {TooLarge} too large, {OverBudget} unreliable past the queued "
      "budget (dropped), {CutOff} peers disconnected past it",
      totals[0], totals[1], totals[2]);
}

}  // namespace platform::transport
