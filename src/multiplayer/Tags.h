#pragma once

namespace multiplayer {

// The entity is an area's or a player's scope entity.
struct ScopeEntityTag {};
// Created on this peer and not yet announced to the others.
struct LocallyCreatedEntityTag {};
// Deleted rather than handed over when its owner leaves the area.
struct DisallowOwnershipTransferTag {};

}  // namespace multiplayer
