/*
 * Adds one GUID, shared by the whole process, to log events as a property.
 */
#include "relay/logging/SessionInfoEnricher.h"

namespace relay {

const platform::io::Guid& SessionInfoEnricher::ProcessGuid() {
  static const platform::io::Guid guid = platform::io::Guid::NewGuid();
  return guid;
}

void SessionInfoEnricher::Enrich(platform::logging::LogEvent& event) {
  // A value set earlier wins, so the property is not added twice.
  if (event.Find(kSessionPropertyName) != nullptr) return;
  event.properties.push_back(
      {std::string(kSessionPropertyName), platform::logging::ScalarText{ProcessGuid().ToString()}});
}

}  // namespace relay
