/*
 * Writes the telemetry records as JSON objects, with the properties in the order of the calls.
 * Each overload fills its own writer and returns the finished text; the one for
 * SelfHostedTelemetryPayload supplies the reporter's request body.
 */
#include "relay/telemetry/TelemetryMessages.h"

#include "relay/masterserver/MasterServerJson.h"

namespace relay::telemetry {

std::string ToJson(const SelfHostedTelemetryPayload& m) {
  masterserver::MasterServerJsonWriter w;
  w.StartObject();
  w.PropertyName("ServerUuid");
  w.Guid(m.serverUuid);
  w.PropertyName("Game");
  masterserver::WriteSupportedGame(w, m.game);
  w.PropertyName("Ts");
  w.DateTime(m.ts);
  w.PropertyName("PlayerCount");
  w.Number(m.playerCount);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const RelayTelemetry& m) {
  masterserver::MasterServerJsonWriter w;
  w.StartObject();
  w.PropertyName("ServerUuid");
  w.Guid(m.serverUuid);
  w.PropertyName("Region");
  if (const auto name = RegionName(m.region)) {
    w.String(*name);
  } else {
    // A region outside the name table goes out as its number: 7 stays 7, while 1 becomes
    // "EastAsia".
    w.Number(static_cast<std::int32_t>(m.region));
  }
  w.PropertyName("Telemetry");
  w.StartObject();
  w.PropertyName("Players");
  w.Number(m.telemetry.players);
  w.PropertyName("ServerId");
  w.OptionalNumber(m.telemetry.serverId);
  w.EndObject();
  w.PropertyName("Ts");
  w.DateTime(m.ts);
  w.EndObject();
  return w.Take();
}

}  // namespace relay::telemetry
