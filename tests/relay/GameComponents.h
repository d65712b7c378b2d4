#pragma once

#include <cstdint>
#include <stop_token>

#include "relay/RelayComposition.h"
#include "relay/replication/ReplicationTestWorld.h"

// What the relay scenarios and the replication load compose the relay from: the game-shaped
// test registrations, no telemetry, and settings that leave the process's logging alone and
// take any free port.
namespace relay_test {

class NoTelemetry : public relay::ITelemetryReporter {
 public:
  void SendPlayerCountAsync(std::int32_t, std::stop_token) override {}
};

// The composition keeps pointers to these, so they live as long as it does.
struct GameComponents {
  GameAOTRegistration aot;
  GameAreaRegistration area;
  GameArchetypes archetypes;
  GameNetworkedRegistration networked;

  relay::GameRegistrations Registrations() {
    relay::GameRegistrations g;
    g.AotComponents = {&aot};
    g.AreaComponents = {&area};
    g.Archetypes = {&archetypes};
    g.NetworkedComponents = {&networked};
    return g;
  }
};

inline relay::RelayCompositionSettings QuietSettings() {
  relay::RelayCompositionSettings s;
  s.ConfigureLogging = false;
  s.PortOverride = 0;
  return s;
}

}  // namespace relay_test
