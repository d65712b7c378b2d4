/*
 * Counts each report of bad input but logs it only when the line budget allows. Lines held back
 * are summed up in one warning ahead of the next admitted report.
 */
#include "relay/BadInputLog.h"

#include <string>
#include <utility>

namespace relay {

BadInputLog::BadInputLog(platform::logging::Logger logger, int linesPerSecond,
                         const platform::host::IClock& clock)
    : logger_(std::move(logger)), budget_(linesPerSecond, clock) {}

void BadInputLog::Report(const BadInputSource& from, std::string_view reason) {
  // Counted before the budget is asked, so suppressed reports are included.
  ++reports_;
  if (!Admit()) return;
  Write(from, reason);
}

bool BadInputLog::Admit() {
  if (!budget_.TryTake()) return false;
  // This extra line takes nothing from the budget, so one admitted report can write two lines.
  if (const std::uint64_t suppressed = budget_.TakeSuppressed(); suppressed > 0) {
    logger_.Warning(kSuppressedTemplate, suppressed);
  }
  return true;
}

void BadInputLog::Write(const BadInputSource& from, std::string_view reason) const {
  if (from.peer) {
    logger_.Warning(kTemplate, static_cast<int>(from.code), from.player, *from.peer,
                    std::string(reason));
  } else {
    logger_.Warning(kTemplateWithoutPeer, static_cast<int>(from.code), from.player,
                    std::string(reason));
  }
}

}  // namespace relay
