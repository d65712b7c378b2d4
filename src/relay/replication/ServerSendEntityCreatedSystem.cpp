/*
 * Announces newly created, locally tagged entities scope by scope: the global context first, then
 * the players and areas in which something new was found. The overrides supply the base class's
 * run for each context with its entity filter, its message header, the choice of writing the body
 * in full, and the sending. The choice made in WritesWhole is kept in a member that Send reads, so
 * both must concern the same message. Small announcements go to all recipients in one outbox call,
 * larger ones recipient by recipient. AddScopeCondition also serves the snapshot queries, so both
 * divide entities over scopes alike.
 */
#include "relay/replication/ServerSendEntityCreatedSystem.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/MetadataSignature.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ReplicationMessages.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"

namespace relay {

using multiplayer::SendContext;
using platform::transport::DeliveryMethod;

// Changes the filter passed in and returns that same reference, so a caller may ignore the result.
// A scoped context is matched through an indexed lookup keyed on its scope entity, not by testing
// every entity's scope.
platform::ecs::QueryFilter& AddScopeCondition(platform::ecs::EntityStore& store,
                                              platform::ecs::QueryFilter& filter,
                                              const SendContext& context) {
  if (context.Area || context.Player) {
    // Checked before the filter is touched, so a failing call leaves the caller's filter as it
    // was.
    if (!context.ScopeEntity || !store.IsAlive(*context.ScopeEntity)) {
      throw std::logic_error("A scoped send context needs a live scope entity");
    }
    filter.WhereIndexed<multiplayer::InScopeComponent>(*context.ScopeEntity);
  } else {
    // Area scope entities stay out of the global set because the area snapshot carries its scope
    // entity itself, as the leading record.
    filter.WithoutComponent<multiplayer::InScopeComponent>()
        .WithoutComponent<multiplayer::AreaScopeComponent>();
  }
  return filter;
}

ServerSendEntityCreatedSystem::ServerSendEntityCreatedSystem(platform::ecs::EntityStore& store,
                                                             multiplayer::JobRegistry& jobRegistry,
                                                             ServerState& state,
                                                             platform::logging::Logger logger)
    : SendEntityCreatedSystemBase(store, "ServerSendEntityCreatedSystem", jobRegistry),
      state_(state),
      logger_(std::move(logger)),
      scoped_(store, multiplayer::MetadataOnly(store),
              platform::ecs::QueryFilter()
                  .WithTag<multiplayer::LocallyCreatedEntityTag>()
                  .WithComponent<multiplayer::InScopeComponent>()) {}

std::optional<platform::ecs::QueryFilter> ServerSendEntityCreatedSystem::SetupFilter(
    platform::ecs::QueryFilter filter, const SendContext& context) {
  filter.WithTag<multiplayer::LocallyCreatedEntityTag>();
  return AddScopeCondition(Store(), filter, context);
}

void ServerSendEntityCreatedSystem::OnUpdate() {
  SendEntityCreatedSystemBase::OnUpdate(SendContext::Global());
  // Gathers one entry per new entity, so a scope with three new entities appears three times until
  // the duplicates are removed below.
  scopes_.clear();
  scoped_.ForEach<const multiplayer::InScopeComponent>(
      [&](platform::ecs::Entity, const multiplayer::InScopeComponent& in) {
        scopes_.push_back(in.scope);
      });
  if (scopes_.empty()) return;
  const auto before = [](const platform::ecs::Entity& x, const platform::ecs::Entity& y) {
    // The generation is part of the key, so two entities that used the same index at different
    // times stay distinct.
    return std::tie(x.index, x.generation) < std::tie(y.index, y.generation);
  };
  // The sort must come first: unique only merges neighbours, and the binary search needs the same
  // ordering. Scopes with indexes 5, 2, 5 of equal generation become 2, 5, 5 and then 2, 5.
  std::sort(scopes_.begin(), scopes_.end(), before);
  scopes_.erase(std::unique(scopes_.begin(), scopes_.end()), scopes_.end());
  const auto named = [&](platform::ecs::Entity scope) {
    return std::binary_search(scopes_.begin(), scopes_.end(), scope, before);
  };
  // In the same order as when every scope was visited: players in connect order, then areas.
  for (const auto player : state_.ConnectedPlayers()) {
    const platform::ecs::Entity scope = state_.PlayerScope(player);
    if (named(scope)) SendEntityCreatedSystemBase::OnUpdate(SendContext::FromPlayer(player, scope));
  }
  for (const auto area : state_.AreaIds()) {
    const platform::ecs::Entity scope = state_.AreaAt(area).ScopeEntity;
    if (named(scope)) SendEntityCreatedSystemBase::OnUpdate(SendContext::FromArea(area, scope));
  }
}

void ServerSendEntityCreatedSystem::CreatePacketHeader(platform::io::ByteWriter& writer,
                                                       const SendContext& context) {
  multiplayer::NetworkId scope = multiplayer::replication::kGlobalScope;
  if (context.ScopeEntity) {
    scope = Store().Read<multiplayer::MetadataComponent>(*context.ScopeEntity).Id();
  }
  multiplayer::replication::WriteEntityMessageHeader(
      writer, multiplayer::RelayMessageCode::EcsCreateEntity, scope);
}

// Stores the answer as well as returning it, since Send must know later whether the writer holds
// the full body. A count equal to the limit still counts as whole.
bool ServerSendEntityCreatedSystem::WritesWhole(std::size_t count) {
  wholeWritten_ = count <= ReplicationOutbox::kWholeSnapshotEntities;
  return wholeWritten_;
}

void ServerSendEntityCreatedSystem::Send(platform::io::ByteWriter& writer,
                                         const SendContext& context) {
  if (context.Area) {
    logger_.Information("Sending area entity creation {AreaId}", *context.Area);
  } else if (context.Player) {
    logger_.Information("Sending player entity creation {PlayerId}", *context.Player);
  } else {
    logger_.Information("Sending global entity creation");
  }
  const std::vector<multiplayer::PlayerId>* recipients = state_.ScopeRecipients(context);
  // A null list means there is nobody to send this context to, so no entity list is built.
  if (recipients == nullptr) return;
  platform::ecs::Query& query = Cache().GetQuery(context);
  ReplicationOutbox& outbox = state_.Outbox();
  const platform::ecs::Entity scope =
      context.ScopeEntity ? *context.ScopeEntity : platform::ecs::kNullEntity;
  if (query.Count() <= ReplicationOutbox::kPartEntities) {
    // Its entities are new to everyone: nothing in it waits for a part. Each recipient knows
    // them only once this has arrived.
    ReplicationOutbox::About about = ReplicationOutbox::About::Scope(scope);
    // The outbox gets a pointer to this local, so it has to be declared outside the call and stay
    // alive until Send returns.
    ReplicationOutbox::EntityList introduced = StreamEntities(query);
    about.introduces = &introduced;
    outbox.Send(*recipients, std::nullopt, writer, DeliveryMethod::ReliableOrdered, about);
    return;
  }
  // As large as a snapshot: whole where it fits as one would, in parts elsewhere.
  const bool wholeAllowed =
      wholeWritten_ && writer.Length() <= ReplicationOutbox::kWholeSnapshotBytes;
  // Starts empty and is filled when the outbox first asks for it. Later recipients reuse the same
  // list, and if nobody needs parts the query is not walked here.
  ReplicationOutbox::EntityList entities;
  recipients_.assign(recipients->begin(), recipients->end());
  for (const multiplayer::PlayerId recipient : recipients_) {
    outbox.SendSnapshot(recipient, wholeAllowed ? &writer : nullptr, scope, false, true, [&] {
      if (!entities) entities = StreamEntities(query);
      return entities;
    });
  }
}

}  // namespace relay
