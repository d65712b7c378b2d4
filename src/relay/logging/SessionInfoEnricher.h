#pragma once

#include <string_view>

#include "platform/io/Guid.h"
#include "platform/logging/LogEvent.h"

namespace relay {

inline constexpr std::string_view kSessionPropertyName = "server_uuid";

// Tags every log event with the GUID of this process run (not the server's
// persistent identity).
class SessionInfoEnricher {
 public:
  // Drawn at random on first use, then fixed for the life of the process.
  static const platform::io::Guid& ProcessGuid();
  // Adds "server_uuid" unless the event already has it.
  static void Enrich(platform::logging::LogEvent& event);
};

}  // namespace relay
