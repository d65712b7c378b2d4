#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/logging/Logger.h"

namespace platform::logging {

// "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}" in local
// time, one whole line per write.
// Property values are written with their control characters escaped (line
// breaks as \n, \r, \t, others as \xHH or \uHHHH), so a value that came from
// outside (a player's name) can neither start a forged line nor steer the
// terminal. The template's own text and the exception are written as they are.
class ConsoleSink : public ISink {
 public:
  explicit ConsoleSink(std::FILE* out = stdout) : out_(out) {}
  void Emit(const LogEvent& event) override;
  static std::string Format(const LogEvent& event);

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// `text` with C0 controls, DEL and the C1 controls (U+0080-U+009F) escaped.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace platform::logging
