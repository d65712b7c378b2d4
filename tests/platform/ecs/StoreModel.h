/*
 * Drives an entity store alongside a simple reference list, so that tests can make long runs of
 * changes and check the outcome in one call. The mutating methods change the store first and the
 * list second, so a store call that throws leaves the list as it was. Deleted handles and former
 * keys are remembered for the model's whole life, which keeps stale handles and emptied keys under
 * test. A change made directly on the store bypasses the list and can make Verify fail.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestTypes.h"
#include "platform/ecs/Query.h"

namespace platform::ecs {
// Handles in failure messages as "index:generation" rather than raw bytes.
inline void PrintTo(const Entity& entity, std::ostream* out) { *out << entity.ToString(); }
}  // namespace platform::ecs

namespace ecs_test {

// What one entity should hold. Names are long enough to live on the heap, so
// a value that is copied bytewise instead of moved shows up under the sanitiser.
struct Expected {
  platform::ecs::Entity entity{};
  // An empty optional means the entity must not have the component, which is different from
  // holding 0 or an empty text.
  std::optional<std::uint32_t> key{};
  std::optional<std::string> name{};
  std::optional<float> x{};
  bool marked = false;
};

// The store next to a plain list of what it should hold, in creation order.
// Every change goes through both; Verify compares everything the store can
// be asked: membership, values, tags, the key index and the walk order.
class StoreModel {
 public:
  // The store must outlive the model and be empty at this point, since entities made earlier would
  // be missing from the list and fail the count.
  explicit StoreModel(platform::ecs::EntityStore& store) : store_(store) {}

  const std::vector<Expected>& Live() const { return live_; }

  // The reference points into live_, so a later Create or Delete can invalidate it.
  Expected& Of(platform::ecs::Entity entity) {
    auto it = std::find_if(live_.begin(), live_.end(),
                           [&](const Expected& e) { return e.entity == entity; });
    if (it == live_.end()) throw std::logic_error("the model has no such entity");
    return *it;
  }

  platform::ecs::Entity Create(Expected wanted) {
    auto batch = store_.TakeBatch();
    if (wanted.key) batch->Add(Key{*wanted.key});
    if (wanted.name) batch->Add(Name{*wanted.name});
    if (wanted.x) batch->Add(Position{*wanted.x, 0});
    if (wanted.marked) batch->AddTag<Marked>();
    // Overwrites whatever handle the caller's value held.
    wanted.entity = batch->Create();
    Remember(wanted.key);
    live_.push_back(wanted);
    return wanted.entity;
  }

  void Delete(platform::ecs::Entity entity) {
    store_.Delete(entity);
    // Erasing keeps the order of the rest, which the expected lookups and walk rely on.
    std::erase_if(live_, [&](const Expected& e) { return e.entity == entity; });
    dead_.push_back(entity);
  }

  void SetKey(platform::ecs::Entity entity, std::uint32_t key) {
    store_.AddOrReplace(entity, Key{key});
    Of(entity).key = key;
    // The former key stays in the set as well, so Verify also checks that the entity has left it.
    Remember(key);
  }
  // Changes the key in place, as systems do through Get.
  void ChangeKeyInPlace(platform::ecs::Entity entity, std::uint32_t key) {
    // Get throws if the entity has no Key, so this changes a key but cannot add one.
    store_.Get<Key>(entity).id = key;
    Of(entity).key = key;
    Remember(key);
  }
  void SetName(platform::ecs::Entity entity, const std::string& name) {
    store_.AddOrReplace(entity, Name{name});
    Of(entity).name = name;
  }
  void SetX(platform::ecs::Entity entity, float x) {
    store_.AddOrReplace(entity, Position{x, 0});
    Of(entity).x = x;
  }
  void Mark(platform::ecs::Entity entity) {
    store_.AddTag<Marked>(entity);
    Of(entity).marked = true;
  }
  void RemoveKey(platform::ecs::Entity entity) {
    store_.Remove<Key>(entity);
    Of(entity).key.reset();
  }
  void RemoveName(platform::ecs::Entity entity) {
    store_.Remove<Name>(entity);
    Of(entity).name.reset();
  }
  void RemoveX(platform::ecs::Entity entity) {
    store_.Remove<Position>(entity);
    Of(entity).x.reset();
  }
  void Unmark(platform::ecs::Entity entity) {
    store_.Remove<Marked>(entity);
    Of(entity).marked = false;
  }

  // A failed ASSERT returns from Verify only. A caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Verify() const {
    using platform::ecs::Entity;
    // Also catches entities that only the store knows, which the loop over the list would miss.
    ASSERT_EQ(store_.Count(), live_.size());
    for (const Expected& e : live_) {
      SCOPED_TRACE("entity " + e.entity.ToString());
      ASSERT_TRUE(store_.IsAlive(e.entity));
      ASSERT_EQ(store_.Has<Key>(e.entity), e.key.has_value());
      if (e.key) {
        EXPECT_EQ(store_.Read<Key>(e.entity).id, *e.key);
      }
      ASSERT_EQ(store_.Has<Name>(e.entity), e.name.has_value());
      if (e.name) {
        EXPECT_EQ(store_.Read<Name>(e.entity).text, *e.name);
      }
      ASSERT_EQ(store_.Has<Position>(e.entity), e.x.has_value());
      if (e.x) {
        EXPECT_EQ(store_.Read<Position>(e.entity).x, *e.x);
      }
      EXPECT_EQ(store_.Has<Marked>(e.entity), e.marked);
    }
    for (const Entity d : dead_) {
      SCOPED_TRACE("deleted " + d.ToString());
      EXPECT_FALSE(store_.IsAlive(d));
      // For a stale handle, Has must throw and not answer false.
      EXPECT_THROW((void)store_.Has<Key>(d), platform::ecs::StaleEntityError);
    }
    for (const std::uint32_t key : keys_) {
      SCOPED_TRACE("key " + std::to_string(key));
      std::vector<Entity> expected;
      for (const Expected& e : live_) {
        // An empty optional never equals a value, so entities without a Key are passed over. A key
        // that nobody holds any more expects an empty result.
        if (e.key == key) expected.push_back(e.entity);
      }
      EXPECT_EQ(LookUp(key), expected);
    }
    std::vector<Entity> all;
    for (const Expected& e : live_) all.push_back(e.entity);
    EXPECT_EQ(WalkAll(), all);
  }

  std::vector<platform::ecs::Entity> LookUp(std::uint32_t key) const {
    std::vector<platform::ecs::Entity> found;
    // The lookup is also what makes the index take in keys changed in place, so a Verify between
    // two steps can change what the second one tests.
    for (const auto& entry : store_.Lookup<Key>(key)) found.push_back(entry.entity);
    return found;
  }

  std::vector<platform::ecs::Entity> WalkAll() const {
    std::vector<platform::ecs::Entity> walked;
    // An empty signature requires no component, so the walk covers entities of every make-up.
    platform::ecs::Query all(store_, platform::ecs::Signature{});
    all.ForEachEntity([&](platform::ecs::Entity e) { walked.push_back(e); });
    return walked;
  }

 private:
  void Remember(std::optional<std::uint32_t> key) {
    if (key) keys_.insert(*key);
  }

  platform::ecs::EntityStore& store_;
  std::vector<Expected> live_;
  std::vector<platform::ecs::Entity> dead_;
  std::set<std::uint32_t> keys_;
};

}  // namespace ecs_test
