/*
 * Ties the query cache to entity deletion: the callback captures this, so the destructor must
 * unsubscribe before cache_ is destroyed.
 */
#include "multiplayer/QueryCacheHelper.h"

namespace multiplayer {

ScopeQueryCache::ScopeQueryCache(platform::ecs::EntityStore& store, Factory factory)
    : store_(store),
      cache_([](const SendContext& c) { return c.ScopeEntity; }, std::move(factory)) {
  subscription_ = store_.SubscribeDeleting([this](platform::ecs::Entity e) { cache_.Release(e); });
}

ScopeQueryCache::~ScopeQueryCache() { store_.UnsubscribeDeleting(subscription_); }

}  // namespace multiplayer
