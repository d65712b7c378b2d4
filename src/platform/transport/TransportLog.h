#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/io/PerSecondWindow.h"
#include "platform/logging/Logger.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/wire/Clock.h"
#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

// The host's warnings. A remote party can cause every one of them, so they share one cap of
// lines a second (badInputLogsPerSecond); the totals of refusals are written when they
// changed, at most every so often, and a total the cap had no room for is written by a later
// call. On the host's owner thread.
class TransportLog {
 public:
  TransportLog(const IClock& clock, int linesPerSecond)
      : clock_(clock), linesPerSecond_(linesPerSecond), logger_("platform.transport.NetHost") {}

  // Whether one more line fits this second's share of the cap.
  bool TakeLine() { return lines_.TryTake(clock_.MonotonicMs(), linesPerSecond_); }
  // "Dropped packet from ...", within the cap.
  void Dropped(const Endpoint& from, std::string_view reason, std::string_view field);
  // "Deferred packet from ...", within the cap: a reliable packet refused before it was
  // acknowledged, which its sender sends again.
  void Deferred(const Endpoint& from, std::string_view reason, std::string_view field);
  // "Disconnected peer ...", within the cap.
  void Disconnected(const Endpoint& peer, std::string_view reason);
  // The totals of inbound refusals, at most every kInboundReportIntervalMs: at a refusal, and
  // from every service pass, so that the totals of a burst that then stopped are written too.
  void ReportInbound(const TransportStatistics& stats, std::int64_t now);
  // The totals of refused sends, at most every kRefusalReportIntervalMs.
  void ReportRefusals(const TransportStatistics& stats);

 private:
  static constexpr std::int64_t kRefusalReportIntervalMs = 10'000;

  const IClock& clock_;
  const int linesPerSecond_;
  const platform::logging::Logger logger_;
  io::PerSecondWindow<std::int64_t> lines_;
  std::int64_t inboundReportMs_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::uint64_t inboundReported_ = 0;
  std::int64_t lastRefusalReportMs_ = -kRefusalReportIntervalMs;
  std::array<std::uint64_t, 3> reportedRefusals_{};
};

}  // namespace platform::transport
