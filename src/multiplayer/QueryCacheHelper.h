#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "multiplayer/SendContext.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Query.h"

namespace multiplayer {

// One query per key (scope entity), built on first use by the factory, plus
// one global query for contexts without a key. Queries are live views: built
// once, they follow every later change of the world. References returned stay
// valid until the key is released.
template <class TContext, class TKey, class TQuery>
class QueryCacheHelper {
 public:
  using KeyFunction = std::function<std::optional<TKey>(const TContext&)>;
  using Factory = std::function<TQuery(const TContext&)>;

  QueryCacheHelper(KeyFunction key, Factory factory)
      : key_(std::move(key)), factory_(std::move(factory)) {}

  TQuery& GetQuery(const TContext& context) {
    const std::optional<TKey> key = key_(context);
    if (!key) {
      if (!global_) global_ = std::make_unique<TQuery>(factory_(context));
      return *global_;
    }
    auto it = byKey_.find(*key);
    if (it != byKey_.end()) return *it->second;
    auto built = std::make_unique<TQuery>(factory_(context));
    TQuery& ref = *built;
    byKey_.emplace(*key, std::move(built));
    return ref;
  }

  bool Release(const TKey& key) { return byKey_.erase(key) > 0; }
  std::size_t Size() const { return byKey_.size(); }
  bool HasGlobal() const { return global_ != nullptr; }

 private:
  KeyFunction key_;
  Factory factory_;
  std::unique_ptr<TQuery> global_;
  std::unordered_map<TKey, std::unique_ptr<TQuery>> byKey_;
};

// The cache every replication system uses: keyed by the context's scope
// entity. The query of a scope entity is released when that entity is
// deleted, so the cache does not grow with every area and player ever seen.
class ScopeQueryCache {
 public:
  using Factory = std::function<platform::ecs::Query(const SendContext&)>;

  ScopeQueryCache(platform::ecs::EntityStore& store, Factory factory);
  ~ScopeQueryCache();
  ScopeQueryCache(const ScopeQueryCache&) = delete;
  ScopeQueryCache& operator=(const ScopeQueryCache&) = delete;

  platform::ecs::Query& GetQuery(const SendContext& context) { return cache_.GetQuery(context); }
  std::size_t Size() const { return cache_.Size(); }
  bool HasGlobal() const { return cache_.HasGlobal(); }

 private:
  platform::ecs::EntityStore& store_;
  QueryCacheHelper<SendContext, platform::ecs::Entity, platform::ecs::Query> cache_;
  platform::ecs::EntityStore::SubscriptionId subscription_;
};

}  // namespace multiplayer
