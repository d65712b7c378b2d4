#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/logging/Logger.h"
#include "relay/logging/AdminPanelLogBuffer.h"

namespace relay {

// The category prefix of the HTTP server layer's own loggers ("platform.http"
// and "platform.http.*"); raised to Warning.
inline constexpr std::string_view kWebFrameworkCategoryPrefix = "platform.http";
// The orchestrator SDK's retry notice, dropped at any level.
inline constexpr std::string_view kExcludedRetryNotice =
    "An error occurred while watching GameServer events, will retry.";
inline constexpr std::string_view kRelayCategory = "RelayServer";

struct LoggingPipelineOptions {
  std::FILE* consoleOut = stdout;
};

// Sets up the process pipeline once at start-up: minimum Information, the
// retry-notice filter, the session and span enrichers, the console sink, the HTTP
// layer's categories at Warning, and a new admin-panel buffer as a second
// sink at Information and above. Returns the buffer (the web host shares it).
std::shared_ptr<AdminPanelLogBuffer> ConfigureLogging(platform::logging::Pipeline& pipeline,
                                                      LoggingPipelineOptions options = {});

}  // namespace relay
