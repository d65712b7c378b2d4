#pragma once

#include <cstdint>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedComponent.h"
#include "platform/ecs/Entity.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Names the scope entity (an area's or a player's) an entity belongs to; an
// entity without it belongs to no scope. Indexed by the scope entity.
struct InScopeComponent {
  platform::ecs::Entity scope;
};

// On each player's scope entity. Networked component 0. Indexed by PlayerId.
struct PlayerScopeComponent {
  static constexpr int kFieldCount = 1;
  using Mask = MaskFor<kFieldCount>;

  multiplayer::PlayerId playerId;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void PlayerId_SetFromGame(multiplayer::PlayerId value);
  void PlayerId_SetFromApi(multiplayer::PlayerId value);

  struct Fields {
    static const Field<PlayerScopeComponent, multiplayer::PlayerId> PlayerId;
  };

  void Serialize(platform::io::ByteWriter& writer) const;
  void Deserialize(platform::io::ByteReader& reader);
  void WriteDelta(platform::io::ByteWriter& writer) const;
  void ReadDelta(platform::io::ByteReader& reader);
  static void SkipDelta(platform::io::ByteReader& reader);

  friend bool operator==(const PlayerScopeComponent&, const PlayerScopeComponent&) = default;
};

// On each area's scope entity. Networked component 1. Indexed by AreaId.
struct AreaScopeComponent {
  static constexpr int kFieldCount = 2;
  using Mask = MaskFor<kFieldCount>;

  multiplayer::AreaId areaId;
  multiplayer::PlayerId masterClient;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void AreaId_SetFromGame(multiplayer::AreaId value);
  void AreaId_SetFromApi(multiplayer::AreaId value);
  void MasterClient_SetFromGame(multiplayer::PlayerId value);
  void MasterClient_SetFromApi(multiplayer::PlayerId value);

  struct Fields {
    static const Field<AreaScopeComponent, multiplayer::AreaId> AreaId;
    static const Field<AreaScopeComponent, multiplayer::PlayerId> MasterClient;
  };

  void Serialize(platform::io::ByteWriter& writer) const;
  void Deserialize(platform::io::ByteReader& reader);
  void WriteDelta(platform::io::ByteWriter& writer) const;
  void ReadDelta(platform::io::ByteReader& reader);
  static void SkipDelta(platform::io::ByteReader& reader);

  friend bool operator==(const AreaScopeComponent&, const AreaScopeComponent&) = default;
};

static_assert(NetworkedComponent<PlayerScopeComponent>);
static_assert(NetworkedComponent<AreaScopeComponent>);

}  // namespace multiplayer
