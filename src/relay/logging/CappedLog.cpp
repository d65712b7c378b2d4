#include "relay/logging/CappedLog.h"

#include <utility>

namespace relay {

CappedLog::CappedLog(platform::logging::Logger logger, int linesPerSecond,
                     std::string_view suppressedTemplate, const platform::host::IClock& clock)
    : logger_(std::move(logger)),
      budget_(linesPerSecond, clock),
      suppressedTemplate_(suppressedTemplate) {}

bool CappedLog::AdmitCounted() {
  ++asked_;
  if (!budget_.TryTake()) return false;
  if (const std::uint64_t suppressed = budget_.TakeSuppressed(); suppressed > 0) {
    logger_.Warning(suppressedTemplate_, suppressed);
  }
  return true;
}

void CappedLog::ReportSuppressed() {
  // At most one line per closed window, the count of that window's held-back lines.
  if (budget_.Suppressed() == 0 || !budget_.WindowClosed()) return;
  logger_.Warning(suppressedTemplate_, budget_.TakeSuppressed());
}

}  // namespace relay
