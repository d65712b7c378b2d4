#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/io/Guid.h"
#include "relay/masterserver/SupportedGame.h"
#include "relay/telemetry/Region.h"

namespace relay::telemetry {

// Posted to "/api/telemetry/selfhosted" on every connect and disconnect.
struct SelfHostedTelemetryPayload {
  platform::io::Guid serverUuid;
  masterserver::SupportedGame game = masterserver::SupportedGame::Talvor;
  std::chrono::system_clock::time_point ts;
  std::int32_t playerCount = 0;
};

// Records of the contract that this server never sends; written by the same rules.
struct TelemetryV1 {
  std::uint16_t players = 0;
  std::optional<std::int32_t> serverId;
};

struct RelayTelemetry {
  platform::io::Guid serverUuid;
  Region region = Region::UsEast;
  TelemetryV1 telemetry;
  std::chrono::system_clock::time_point ts;
};

std::string ToJson(const SelfHostedTelemetryPayload& message);
std::string ToJson(const RelayTelemetry& message);

}  // namespace relay::telemetry
