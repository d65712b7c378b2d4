#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/logging/Logger.h"
#include "relay/logging/LogLineBudget.h"

namespace relay {

// Lines of one kind under a per-second cap of their own: each kind that a remote party can
// cause (refused client messages, refused connection requests, the routine lines of players'
// comings and goings) gets one, so a flood of one kind never hides the lines of another.
// What the cap held back is counted and reported, with `suppressedTemplate` and the
// {Suppressed} count, before the next line it lets through, or by ReportSuppressed once the
// window it was held back in has closed, so that a burst followed by silence is still
// counted in the log. Relay thread only.
class CappedLog {
 public:
  CappedLog(platform::logging::Logger logger, int linesPerSecond,
            std::string_view suppressedTemplate,
            const platform::host::IClock& clock = platform::host::SystemClock());

  template <class... A>
  void Log(platform::logging::Level level, std::string_view messageTemplate, const A&... args) {
    if (!AdmitCounted()) return;
    logger_.Log(level, messageTemplate, args...);
  }
  template <class... A>
  void Information(std::string_view messageTemplate, const A&... args) {
    Log(platform::logging::Level::Information, messageTemplate, args...);
  }
  template <class... A>
  void Warning(std::string_view messageTemplate, const A&... args) {
    Log(platform::logging::Level::Warning, messageTemplate, args...);
  }
  template <class... A>
  void Error(std::string_view messageTemplate, const A&... args) {
    Log(platform::logging::Level::Error, messageTemplate, args...);
  }
  template <class... A>
  void Error(const std::exception& error, std::string_view messageTemplate, const A&... args) {
    if (!AdmitCounted()) return;
    logger_.Error(error, messageTemplate, args...);
  }

  // Lines asked for, written or not.
  std::uint64_t Asked() const { return asked_; }

  // Writes the count of the lines held back, if any, once their window has closed. The
  // owner calls it on its periodic tick; it costs a compare while nothing was held back.
  void ReportSuppressed();

 protected:
  // Counts a line asked for; true when it may be written now (after the count of the
  // held-back ones).
  bool AdmitCounted();
  const platform::logging::Logger& Logger() const { return logger_; }

 private:
  platform::logging::Logger logger_;
  LogLineBudget budget_;
  std::string suppressedTemplate_;
  std::uint64_t asked_ = 0;
};

}  // namespace relay
