/*
 * Mirrors the relay's connected players and live areas into the ECS world as scope entities, and
 * sends replication messages to the recipients each scope calls for. A relay event is scheduled on
 * the ECS loop, where a private method checks or updates the entries and raises this class's own
 * event of the same name. When a player or area goes, handlers run first, then the outbox is told,
 * and the entry and the scope's entities go last. Membership and order are read from the relay's
 * table on demand. Send operations pick a list from it and pass the message to the outbox.
 */
#include "relay/replication/ServerState.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "multiplayer/ScopeComponents.h"
#include "relay/server/ConnectedPlayerTable.h"

namespace relay {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using platform::ecs::CommandBuffer;
using platform::ecs::Entity;

namespace {
// A linear scan. Its callers use it only to decide on a Warning, not to choose who receives a
// message.
template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

// Subscribes to the relay's six events, and the order of the pushes matters: Dispose removes each
// token by its position in tokens_. The outbox is built from logger_ and not from the parameter,
// which has been moved from by then; logger_ is declared before outbox_ and so is ready.
ServerState::ServerState(IRelayServer& relayServer, multiplayer::INetworkedEntityManager& netEntity,
                         ServerEcsUpdateLoop& ecsLoop,
                         const multiplayer::DefaultAreaArchetypeRegistration& areaArchetype,
                         const multiplayer::DefaultPlayerArchetypeRegistration& playerArchetype,
                         platform::logging::Logger logger)
    : relayServer_(relayServer),
      table_(relayServer.ConnectedPlayers()),
      netEntity_(netEntity),
      ecsLoop_(ecsLoop),
      logger_(std::move(logger)),
      areaArchetype_(areaArchetype.ArchetypeId()),
      playerArchetype_(playerArchetype.ArchetypeId()),
      outbox_(relayServer, logger_) {
  // Each handler only hands its event to the ECS scheduler, which runs it at once on the
  // relay thread and queues it from any other.
  tokens_.push_back(relayServer_.OnPlayerConnected.Add(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const platform::io::Guid&) {
        // The scheduled lambda captures nothing: the object and the ids go along as arguments. The
        // other five handlers follow the same pattern.
        ecsLoop_.Scheduler().Schedule(
            [](CommandBuffer&, ServerState* self, PlayerId p) { self->PlayerConnected(p); }, this,
            player);
      }));
  tokens_.push_back(relayServer_.OnPlayerDisconnected.Add(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, const platform::io::Guid&,
             DisconnectReason reason) {
        ecsLoop_.Scheduler().Schedule([](CommandBuffer&, ServerState* self, PlayerId p,
                                         DisconnectReason r) { self->PlayerDisconnected(p, r); },
                                      this, player, reason);
      }));
  tokens_.push_back(
      relayServer_.OnAreaCreated.Add([this](IRelayServerNetworkThreadContext&, AreaId area) {
        ecsLoop_.Scheduler().Schedule(
            [](CommandBuffer&, ServerState* self, AreaId a) { self->AreaCreated(a); }, this, area);
      }));
  tokens_.push_back(
      relayServer_.OnAreaDeleted.Add([this](IRelayServerNetworkThreadContext&, AreaId area) {
        ecsLoop_.Scheduler().Schedule(
            [](CommandBuffer&, ServerState* self, AreaId a) { self->AreaDeleted(a); }, this, area);
      }));
  tokens_.push_back(relayServer_.OnPlayerJoinedArea.Add(
      [this](IRelayServerNetworkThreadContext&, PlayerId player, AreaId area) {
        ecsLoop_.Scheduler().Schedule([](CommandBuffer&, ServerState* self, PlayerId p,
                                         AreaId a) { self->PlayerJoinedArea(p, a); },
                                      this, player, area);
      }));
  tokens_.push_back(relayServer_.OnPlayerLeftArea.Add([this](IRelayServerNetworkThreadContext&,
                                                             PlayerId player, AreaId area) {
    ecsLoop_.Scheduler().Schedule(
        [](CommandBuffer&, ServerState* self, PlayerId p, AreaId a) { self->PlayerLeftArea(p, a); },
        this, player, area);
  }));
}

ServerState::~ServerState() { Dispose(); }

// Indexes must match the constructor's order: 0 connected, 1 disconnected, 2 area created, 3 area
// deleted, 4 joined, 5 left. A subscription inserted in between would shift those after it.
// Emptying tokens_ lets a second call skip the removals, as when the destructor follows an
// explicit Dispose. Forgetting the entries raises no event and deletes no scope entity.
void ServerState::Dispose() {
  if (!tokens_.empty()) {
    relayServer_.OnPlayerLeftArea.Remove(tokens_[5]);
    relayServer_.OnPlayerJoinedArea.Remove(tokens_[4]);
    relayServer_.OnAreaDeleted.Remove(tokens_[3]);
    relayServer_.OnAreaCreated.Remove(tokens_[2]);
    relayServer_.OnPlayerDisconnected.Remove(tokens_[1]);
    relayServer_.OnPlayerConnected.Remove(tokens_[0]);
    tokens_.clear();
  }
  players_.clear();
  playerScopes_.clear();
  areas_.clear();
}

// Includes a player the relay is just removing, so handlers of the disconnect event can still find
// and address it.
const std::vector<PlayerId>& ServerState::ConnectedPlayers() const {
  return table_.PlayerList().WithLeaving();
}

const std::vector<AreaId>& ServerState::AreaIds() const { return table_.AreaList(); }

// The entry check comes first, so an unknown area throws. An area that has an entry but no roster
// in the table yields the empty list, which is static so that the returned reference stays valid.
const std::vector<PlayerId>& ServerState::AreaMembers(AreaId area) const {
  (void)AreaAt(area);
  static const std::vector<PlayerId> kNone;
  const PlayerRoster* members = table_.Members(area);
  return members == nullptr ? kNone : members->WithLeaving();
}

std::optional<AreaId> ServerState::PlayerArea(PlayerId player) const {
  return table_.PlayerAreaWithLeaving(player);
}

// Also serves as a precondition check: several methods call it, discard the result and rely on the
// throw.
const AreaEntry& ServerState::AreaAt(AreaId area) const {
  auto it = areas_.find(area);
  if (it == areas_.end()) throw std::out_of_range("No area entry for " + area.ToString());
  return it->second;
}

const PlayerEntry& ServerState::PlayerAt(PlayerId player) const {
  auto it = players_.find(player);
  if (it == players_.end()) throw std::out_of_range("No player entry for " + player.ToString());
  return it->second;
}

// A player has no entry if its value lies past the end of the table or its slot is null. If only
// player 5 has ever connected, the table has six slots: asking for 3 meets a null slot, asking for
// 9 runs past the end, and both throw.
platform::ecs::Entity ServerState::PlayerScope(PlayerId player) const {
  const std::size_t at = player.Value();
  if (at >= playerScopes_.size() || playerScopes_[at].IsNull()) {
    throw std::out_of_range("No player entry for " + player.ToString());
  }
  return playerScopes_[at];
}

// A duplicate is refused before anything is created, so the throw leaves no stray entity. The
// entry and the flat slot are both in place before the event is raised, so handlers can already
// use PlayerAt and PlayerScope for the newcomer.
void ServerState::PlayerConnected(PlayerId player) {
  if (players_.contains(player)) {
    throw std::invalid_argument("A player entry already exists for " + player.ToString());
  }
  auto created = netEntity_.CreateNetworkedEntity(playerArchetype_, {}, std::nullopt, player);
  multiplayer::PlayerScopeComponent scope;
  scope.PlayerId_SetFromGame(player);
  netEntity_.World().Wrapped().AddOrReplace(created.entity, scope);
  players_.emplace(player, PlayerEntry{player, created.entity, created.networkId});
  // Grows just far enough to make the value a valid index: value 5 with three slots resizes to
  // six, and slots 3 and 4 stay null until those players connect. The table does not shrink on
  // disconnect.
  if (playerScopes_.size() <= player.Value()) playerScopes_.resize(player.Value() + 1u);
  playerScopes_[player.Value()] = created.entity;
  OnPlayerConnected.Raise(player, created.entity);
}

// Follows the order of PlayerConnected: refuse a duplicate, create and mark the scope entity,
// store the entry, then raise the event, so handlers can call AreaAt.
void ServerState::AreaCreated(AreaId area) {
  if (areas_.contains(area)) {
    throw std::invalid_argument("An area entry already exists for " + area.ToString());
  }
  auto created = netEntity_.CreateNetworkedEntity(areaArchetype_);
  multiplayer::AreaScopeComponent scope;
  scope.AreaId_SetFromGame(area);
  netEntity_.World().Wrapped().AddOrReplace(created.entity, scope);
  areas_.emplace(area, AreaEntry{area, created.entity, created.networkId});
  OnAreaCreated.Raise(area, created.entity);
}

// Changes nothing here, since membership lives in the relay's table. The two lookups only make
// sure both entries exist, and throw before any handler hears of the join.
void ServerState::PlayerJoinedArea(PlayerId player, AreaId area) {
  (void)PlayerAt(player);
  (void)AreaAt(area);
  OnPlayerJoinedArea.Raise(player, area);
}

// The scope entity is read before the handlers run, and the outbox learns of the leave only after
// them.
void ServerState::PlayerLeftArea(PlayerId player, AreaId area) {
  (void)PlayerAt(player);
  (void)AreaAt(area);
  const Entity scope = PlayerAt(player).ScopeEntity;
  OnPlayerLeftArea.Raise(player, area);
  outbox_.LeftArea(player, scope);
}

// Works on a copy of the entry, because erasing it from players_ would leave a reference dangling
// while the scope entity is still needed for the last step. Handlers and the outbox run while the
// entry still exists; the entities in the scope are deleted after it is gone.
void ServerState::PlayerDisconnected(PlayerId player, DisconnectReason reason) {
  const PlayerEntry entry = PlayerAt(player);
  OnPlayerDisconnected.Raise(player, entry.ScopeEntity, reason);
  outbox_.Disconnected(player, entry.ScopeEntity);
  players_.erase(player);
  // Keeps the flat table in step with players_: with the slot null, PlayerScope throws for this
  // player just as PlayerAt does.
  if (player.Value() < playerScopes_.size())
    playerScopes_[player.Value()] = platform::ecs::kNullEntity;
  netEntity_.DeleteEntitiesInScope(entry.ScopeEntity);
}

// Copies the entry for the same reason as PlayerDisconnected. Handlers can still look the area up,
// the outbox drops the scope next, and the entities go once the entry is erased.
void ServerState::AreaDeleted(AreaId area) {
  const AreaEntry entry = AreaAt(area);
  OnAreaDeleted.Raise(area, entry.ScopeEntity);
  outbox_.DropScope(entry.ScopeEntity);
  areas_.erase(area);
  netEntity_.DeleteEntitiesInScope(entry.ScopeEntity);
}

// An unconnected sender does not stop the message: it matches nobody in the list, so nobody is
// left out.
void ServerState::SendToGlobalOthers(PlayerId sender, const platform::io::ByteWriter& writer,
                                     DeliveryMethod delivery, const About& about) {
  WarnUnlessConnected(sender);
  outbox_.Send(ConnectedPlayers(), sender, writer, delivery, about);
}

void ServerState::WarnUnlessConnected(PlayerId sender) const {
  // The server is no player of the list: its own messages simply go to everyone.
  if (sender != PlayerId::Server && !Contains(ConnectedPlayers(), sender)) {
    logger_.Warning("Peer ID not found for {PlayerId}, sending to all", sender);
  }
}

// The recipient list is resolved once for the whole batch. Exceptions are checked against the
// connected players on the global scope only; for an area or a player's area they go to the outbox
// unchecked.
void ServerState::SendEachToScopeOthers(const multiplayer::SendContext& context,
                                        std::span<const OutboxMessage> messages,
                                        DeliveryMethod delivery) {
  const std::vector<PlayerId>* recipients = ScopeRecipients(context);
  // Null means the player is in no area, which PlayerAreaMembers has already logged.
  if (recipients == nullptr || messages.empty()) return;
  if (!context.Area && !context.Player) {
    for (const OutboxMessage& m : messages) {
      if (m.except) WarnUnlessConnected(*m.except);
    }
  }
  outbox_.SendEach(*recipients, messages, delivery);
}

// Throws for an area without an entry. A sender outside the area is logged, yet the message still
// goes out, to every member.
void ServerState::SendToAreaOthers(AreaId area, PlayerId sender,
                                   const platform::io::ByteWriter& writer, DeliveryMethod delivery,
                                   const About& about) {
  const std::vector<PlayerId>& members = AreaMembers(area);
  if (!Contains(members, sender)) {
    logger_.Warning("Player ID {PlayerId} not found in area {AreaId}, sending to all", sender,
                    area);
  }
  outbox_.Send(members, sender, writer, delivery, about);
}

void ServerState::SendToAreaAll(AreaId area, const platform::io::ByteWriter& writer,
                                DeliveryMethod delivery, const About& about) {
  outbox_.Send(AreaMembers(area), std::nullopt, writer, delivery, about);
}

// Two cases differ here: an unknown player throws, while a known player in no area gets a Warning
// and null, which callers take as nothing to send. The pointer refers to a list owned elsewhere,
// so use it at once and do not keep it across membership changes.
const std::vector<PlayerId>* ServerState::PlayerAreaMembers(PlayerId player) const {
  (void)PlayerAt(player);
  const std::optional<AreaId> area = PlayerArea(player);
  if (!area) {
    logger_.Warning("Player {PlayerId} is not in any area, not sending", player);
    return nullptr;
  }
  return &AreaMembers(*area);
}

// The area wins when the context names both an area and a player. Only the player branch can
// return null.
const std::vector<PlayerId>* ServerState::ScopeRecipients(
    const multiplayer::SendContext& context) const {
  if (context.Area) return &AreaMembers(*context.Area);
  if (context.Player) return PlayerAreaMembers(*context.Player);
  return &ConnectedPlayers();
}

void ServerState::SendToPlayerAreaAll(PlayerId player, const platform::io::ByteWriter& writer,
                                      DeliveryMethod delivery, const About& about) {
  if (const auto* members = PlayerAreaMembers(player)) {
    outbox_.Send(*members, std::nullopt, writer, delivery, about);
  }
}

// The excepted player need not be the one whose area is addressed: with player 4 in an area of 4,
// 7 and 9 and 7 excepted, 4 and 9 receive the message.
void ServerState::SendToPlayerAreaAllExcept(PlayerId player, PlayerId excepted,
                                            const platform::io::ByteWriter& writer,
                                            DeliveryMethod delivery, const About& about) {
  if (const auto* members = PlayerAreaMembers(player)) {
    outbox_.Send(*members, excepted, writer, delivery, about);
  }
}

void ServerState::SendToPlayerAreaOthers(PlayerId player, const platform::io::ByteWriter& writer,
                                         DeliveryMethod delivery, const About& about) {
  SendToPlayerAreaAllExcept(player, player, writer, delivery, about);
}

}  // namespace relay
