/*
 * Turns the two server list messages into JSON text, writing one property after another into a
 * MasterServerJsonWriter and taking the finished string at the end. Each PropertyName call must be
 * followed directly by its value, and the order of the calls is the order in the text.
 */
#include "relay/serverlist/ServerListMessages.h"

namespace relay::serverlist {

using masterserver::MasterServerJsonWriter;
using masterserver::WriteSupportedGame;

std::string ToJson(const ServerListHeartbeat& m) {
  MasterServerJsonWriter w;
  w.StartObject();
  w.PropertyName("ServerUuid");
  w.Guid(m.serverUuid);
  w.PropertyName("Name");
  w.String(m.name);
  w.PropertyName("Game");
  WriteSupportedGame(w, m.game);
  w.PropertyName("Gamemode");
  w.String(m.gamemode);
  w.PropertyName("MaxPlayers");
  w.Number(m.maxPlayers);
  w.PropertyName("PlayerCount");
  w.Number(m.playerCount);
  w.PropertyName("Version");
  w.String(m.version);
  w.PropertyName("Host");
  w.OptionalString(m.host);
  w.PropertyName("Port");
  w.OptionalNumber(m.port);
  w.PropertyName("RequiresPassword");
  w.Bool(m.requiresPassword);
  w.PropertyName("Description");
  w.OptionalString(m.description);
  w.PropertyName("Country");
  w.OptionalString(m.country);
  w.EndObject();
  return w.Take();
}

// Carries the same ServerUuid and Game properties as the heartbeat, written the same way, and none
// of the descriptive ones.
std::string ToJson(const ServerListLeave& m) {
  MasterServerJsonWriter w;
  w.StartObject();
  w.PropertyName("ServerUuid");
  w.Guid(m.serverUuid);
  w.PropertyName("Game");
  WriteSupportedGame(w, m.game);
  w.EndObject();
  return w.Take();
}

}  // namespace relay::serverlist
