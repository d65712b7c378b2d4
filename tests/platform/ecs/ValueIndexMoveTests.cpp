// The value index seen from outside: a key changed in place is only re-read at
// the next lookup, so each case changes keys, then moves, compacts, deletes or
// reuses entities, and only then looks anything up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreModel.h"
#include "platform/ecs/Limits.h"

using namespace platform::ecs;
using namespace ecs_test;

namespace {

constexpr int kPopulation = 3 * static_cast<int>(kCompactMinDeadRows);

struct IndexCase {
  const char* name;
  // The driver first changes the key of all[subject] in place to 9; `all`
  // holds the population in creation order, with keys i % 5.
  std::size_t subject;
  void (*then)(StoreModel& model, std::vector<Entity>& all, Entity subject);
};

TEST(ValueIndexTest, LookupsAfterInPlaceChangesFollowMovesDeletesAndReuse) {
  using All = std::vector<Entity>;
  const IndexCase table[] = {
      {"changed, then moved by a tag", 3, [](StoreModel& m, All&, Entity e) { m.Mark(e); }},
      {"changed, then moved into an archetype that makes room before newer rows", 4,
       [](StoreModel& m, All& all, Entity e) {
         for (std::size_t i = 10; i < all.size(); i += 2) m.SetX(all[i], 1);
         m.SetX(e, 2);
       }},
      {"changed, then its archetype compacts", 1,
       [](StoreModel& m, All& all, Entity) {
         m.ChangeKeyInPlace(all.back(), 9);
         for (std::size_t i = 2; i + 1 < all.size(); ++i) m.Delete(all[i]);
       }},
      {"all changed, then moved while their old archetype compacts", 0,
       [](StoreModel& m, All& all, Entity) {
         for (const Entity e : all) m.ChangeKeyInPlace(e, 7);
         for (const Entity e : all) m.SetX(e, 3);
       }},
      {"changed, removed and added back with another key", 5,
       [](StoreModel& m, All&, Entity e) {
         m.RemoveKey(e);
         m.SetKey(e, 4);
       }},
      {"changed and changed back", 6,
       [](StoreModel& m, All&, Entity e) { m.ChangeKeyInPlace(e, 1); }},
      {"changed, then deleted", 7, [](StoreModel& m, All&, Entity e) { m.Delete(e); }},
      {"changed, deleted, and its slot's new entity changed too", 8,
       [](StoreModel& m, All&, Entity e) {
         m.Delete(e);
         const Entity fresh = m.Create({.key = 2, .name = "fresh"});
         ASSERT_EQ(fresh.index, e.index);
         m.ChangeKeyInPlace(fresh, 8);
       }},
      {"a new entity in a reused slot changed, then moved", 9,
       [](StoreModel& m, All&, Entity e) {
         m.Delete(e);
         const Entity fresh = m.Create({.key = 2});
         m.ChangeKeyInPlace(fresh, 8);
         m.SetName(fresh, "moved");
       }},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EntityStore store{MakeSchema()};
    StoreModel model(store);
    std::vector<Entity> all;
    for (int i = 0; i < kPopulation; ++i) {
      all.push_back(model.Create({.key = static_cast<std::uint32_t>(i % 5),
                                  .name = "entity name number " + std::to_string(i)}));
    }
    // Looked up once, so every key has been seen by the index before the steps.
    ASSERT_NO_FATAL_FAILURE(model.Verify());
    model.ChangeKeyInPlace(all[c.subject], 9);
    c.then(model, all, all[c.subject]);
    ASSERT_NO_FATAL_FAILURE(model.Verify());
  }
}

// An entity handle as the key: children of a deleted scope are not found under
// the handle of the entity that takes the scope's slot.
TEST(ValueIndexTest, EntityKeysDistinguishGenerationsOfOneSlot) {
  EntityStore store{MakeSchema()};
  const Entity oldScope = store.CreateEntity();
  auto batch = store.TakeBatch();
  batch->Add(Parent{oldScope});
  const Entity child = batch->Create();
  store.Delete(oldScope);
  const Entity newScope = store.CreateEntity();
  ASSERT_EQ(newScope.index, oldScope.index);
  EXPECT_TRUE(store.Lookup<Parent>(newScope).empty());
  ASSERT_EQ(store.Lookup<Parent>(oldScope).size(), 1u);
  EXPECT_EQ(store.Lookup<Parent>(oldScope)[0].entity, child);
  store.Get<Parent>(child).scope = newScope;
  store.AddTag<Hidden>(child);
  EXPECT_TRUE(store.Lookup<Parent>(oldScope).empty());
  ASSERT_EQ(store.Lookup<Parent>(newScope).size(), 1u);
  EXPECT_EQ(store.Lookup<Parent>(newScope)[0].entity, child);
}

}  // namespace
