/*
 * Owns the game's registration objects and lists pointers to them for the relay. Calling
 * Registrations again builds new lists around the same objects.
 */
#include "talvor/server/TalvorModule.h"

namespace talvor::server {

// The ahead-of-time registration receives the schema builder, which is therefore declared, and so
// constructed, before it.
TalvorModule::TalvorModule(platform::logging::Logger relayLogger)
    : aotComponents_(schemaBuilder_),
      gameIdentity_(relay::masterserver::SupportedGame::Talvor),
      serverRpc_(std::move(relayLogger)) {}

relay::GameRegistrations TalvorModule::Registrations() {
  relay::GameRegistrations game;
  game.AotComponents = {&aotComponents_};
  game.AreaComponents = {&areaComponents_};
  game.PlayerComponents = {&playerComponents_};
  game.Archetypes = {&archetypes_};
  game.NetworkedComponents = {&networkedComponents_};
  game.ServerRpcs = {&serverRpc_};
  return game;
}

}  // namespace talvor::server
