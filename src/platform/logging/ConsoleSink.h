#pragma once

#include <cstdio>
#include <mutex>

#include "platform/logging/Logger.h"

namespace platform::logging {

// "[{Timestamp:HH:mm:ss} {Level:u3}] {Message:lj}{NewLine}{Exception}" in local
// time, one whole line per write.
class ConsoleSink : public ISink {
 public:
  explicit ConsoleSink(std::FILE* out = stdout) : out_(out) {}
  void Emit(const LogEvent& event) override;
  static std::string Format(const LogEvent& event);

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace platform::logging
