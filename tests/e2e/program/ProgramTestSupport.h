#pragma once

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"

#include "support/TestFiles.h"

namespace program_e2e {

using namespace std::chrono_literals;

// How long a stopping server may take before the test calls it hung.
inline constexpr std::chrono::seconds kStopWait{30};

inline const std::regex& RunningLine() {
  static const std::regex line("Running server on port ([0-9]+)");
  return line;
}

// The UDP port the relay reports once it serves; none when it ended or hung first.
inline std::optional<std::uint16_t> WaitUntilRunning(e2e::ServerProcess& server) {
  auto line = server.WaitForLine(RunningLine());
  if (!line) return std::nullopt;
  std::smatch match;
  if (!std::regex_search(*line, match, RunningLine())) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

inline std::string BaseUrl(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Both hosts serve: the relay reported its port and the web host its listener.
inline bool WaitUntilServing(e2e::ServerProcess& server) {
  return WaitUntilRunning(server).has_value() && server.WaitForOutput("Web server started on");
}

// An empty temporary folder (a working directory), removed at the end.
using TempFolder = test_support::TempFolder;

inline platform::http::HttpClient LoopbackClient() {
  platform::http::HttpClientOptions options;
  options.timeout = 10s;
  return platform::http::HttpClient(options);
}

}  // namespace program_e2e
