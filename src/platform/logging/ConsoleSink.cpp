#include "platform/logging/ConsoleSink.h"

#include <ctime>

namespace platform::logging {

std::string ConsoleSink::Format(const LogEvent& event) {
  const std::time_t t = std::chrono::system_clock::to_time_t(event.timestamp);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("[{:02}:{:02}:{:02} {}] ", local.tm_hour, local.tm_min, local.tm_sec,
                                 LevelU3(event.level));
  line += event.Render(false);
  line += '\n';
  if (event.exception) {
    line += *event.exception;
    line += '\n';
  }
  return line;
}

void ConsoleSink::Emit(const LogEvent& event) {
  const std::string line = Format(event);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace platform::logging
