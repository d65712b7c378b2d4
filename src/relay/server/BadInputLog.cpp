/*
 * Writes lines about refused client messages, with CappedLog deciding which go out: Report and
 * ReportWith ask AdmitCounted before they call Write.
 */
#include "relay/server/BadInputLog.h"

#include <string>
#include <utility>

namespace relay {

BadInputLog::BadInputLog(platform::logging::Logger logger, int linesPerSecond,
                         const platform::host::IClock& clock)
    : CappedLog(std::move(logger), linesPerSecond, kSuppressedTemplate, clock) {}

void BadInputLog::Report(const BadInputSource& from, std::string_view reason) {
  if (!AdmitCounted()) return;
  Write(from, reason);
}

void BadInputLog::Write(const BadInputSource& from, std::string_view reason) const {
  const platform::logging::Logger& logger = Logger();
  // The templates differ in their placeholders, so the arguments must match in number and order:
  // four with a peer, three without.
  if (from.peer) {
    logger.Warning(kTemplate, static_cast<int>(from.code), from.player, *from.peer,
                   std::string(reason));
  } else {
    logger.Warning(kTemplateWithoutPeer, static_cast<int>(from.code), from.player,
                   std::string(reason));
  }
}

}  // namespace relay
