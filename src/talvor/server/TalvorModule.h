#pragma once

#include "platform/ecs/Schema.h"
#include "platform/logging/Logger.h"
#include "relay/RelayComposition.h"
#include "relay/masterserver/ServerGameIdentity.h"
#include "talvor/common/ServerTalvorArchetypeRegistration.h"
#include "talvor/common/TalvorRegistrations.h"
#include "talvor/server/TalvorServerRpcRegistration.h"

namespace talvor::server {

// The game's registrations that the relay replays after its own built-in ones: archetypes,
// networked, area, player and ahead-of-time component types, and the server RPCs. The
// relay's registration lists hold pointers into this object, so it outlives the relay.
class TalvorModule {
 public:
  explicit TalvorModule(platform::logging::Logger relayLogger);
  TalvorModule(const TalvorModule&) = delete;
  TalvorModule& operator=(const TalvorModule&) = delete;

  // The lists in the order the relay appends them to its own.
  relay::GameRegistrations Registrations();

  // The schema builder the relay declares every component type to; the game's ahead-of-time
  // registration adds the PlayerId index of MainCharacterComponent to it.
  platform::ecs::SchemaBuilder& SchemaBuilder() { return schemaBuilder_; }
  const relay::masterserver::ServerGameIdentity& GameIdentity() const { return gameIdentity_; }
  const ServerTalvorArchetypeRegistration& Archetypes() const { return archetypes_; }
  TalvorServerRpcRegistration& ServerRpc() { return serverRpc_; }

 private:
  platform::ecs::SchemaBuilder schemaBuilder_;
  ServerTalvorArchetypeRegistration archetypes_;
  TalvorNetworkedComponentRegistration networkedComponents_;
  TalvorAreaRegistration areaComponents_;
  TalvorPlayerRegistration playerComponents_;
  TalvorAOTRegistration aotComponents_;
  relay::masterserver::ServerGameIdentity gameIdentity_;
  TalvorServerRpcRegistration serverRpc_;
};

}  // namespace talvor::server
