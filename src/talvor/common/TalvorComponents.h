#pragma once

#include "multiplayer/ComponentList.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/PlayerComponent.h"
#include "talvor/common/PvpStateComponent.h"
#include "talvor/common/RoomComponent.h"

namespace talvor {

// The game's networked components, one row each, in the order that numbers
// them on the wire (2 to 14, after the world's two) with the delivery method
// of their deltas; both must match the game clients'. The list fills the
// networked component registry and the ahead-of-time schema registry.
using TalvorComponents = multiplayer::ComponentList<
    multiplayer::Networked<TamerComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<AnimationComponent, multiplayer::DeliveryMethod::Unreliable>,
    multiplayer::Networked<HpComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<MonsterAnimationComponent, multiplayer::DeliveryMethod::Unreliable>,
    multiplayer::Networked<NicknameComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<TeamComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<TransformComponent, multiplayer::DeliveryMethod::Unreliable>,
    multiplayer::Networked<MainCharacterComponent, multiplayer::DeliveryMethod::Unreliable>,
    multiplayer::Networked<PvPComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<RoomComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<MovieComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<PlayerComponent, multiplayer::DeliveryMethod::ReliableOrdered>,
    multiplayer::Networked<PvpStateComponent, multiplayer::DeliveryMethod::ReliableOrdered>>;

}  // namespace talvor
