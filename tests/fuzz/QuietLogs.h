#pragma once

#include "platform/logging/Logger.h"

namespace fuzz_support {

// Only fatal lines are written while fuzzing: the inputs are meant to be bad,
// and logging each refusal would cost more than the code under test.
inline void QuietLogsOnce() {
  static const bool quiet = [] {
    platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Fatal);
    return true;
  }();
  (void)quiet;
}

}  // namespace fuzz_support
