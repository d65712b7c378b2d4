#pragma once

// The browser side of the panel tests: panel-road.js run under node, which
// drives headless Chromium. It asks the test for what only the test can do
// (game clients over UDP, the authority's next sign-in) in JSON lines on its
// stdout and reads one answer line on its stdin.

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/NodeScript.h"

namespace panel_e2e {

class BrowserScript {
 public:
  // Chromium starts slowly under the sanitizer build's load; each page step waits 30 s.
  static constexpr std::chrono::seconds kLineDeadline{180};

  BrowserScript(const std::filesystem::path& script, const boost::json::object& config)
      : node_("the browser script",
              std::vector<std::string>{script.string(), boost::json::serialize(config)},
              std::chrono::seconds(20)) {}

  // The script's next message.
  boost::json::object Next() {
    const auto until = std::chrono::steady_clock::now() + kLineDeadline;
    while (true) {
      const std::string line = node_.ReadLine(until - std::chrono::steady_clock::now());
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      // Anything else on stdout (a library's notice) is not a message.
      if (!ec && value.is_object()) return value.as_object();
    }
  }

  void Answer(const boost::json::object& answer) {
    node_.WriteLine(boost::json::serialize(answer));
  }

 private:
  relay_test_support::NodeScript node_;
};

}  // namespace panel_e2e
