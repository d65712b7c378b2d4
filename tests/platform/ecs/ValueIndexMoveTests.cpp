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
  // `all` holds the population in creation order; keys are i % 5.
  void (*steps)(StoreModel& model, std::vector<Entity>& all);
};

TEST(ValueIndexTest, LookupsAfterInPlaceChangesFollowMovesDeletesAndReuse) {
  const IndexCase table[] = {
      {"changed, then moved by a tag",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[3], 9);
         m.Mark(all[3]);
       }},
      {"changed, then moved into an archetype that makes room before newer rows",
       [](StoreModel& m, std::vector<Entity>& all) {
         for (std::size_t i = 10; i < all.size(); i += 2) m.SetX(all[i], 1);
         m.ChangeKeyInPlace(all[4], 9);
         m.SetX(all[4], 2);
       }},
      {"changed, then its archetype compacts",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all.back(), 9);
         m.ChangeKeyInPlace(all[1], 9);
         for (std::size_t i = 2; i + 1 < all.size(); ++i) m.Delete(all[i]);
       }},
      {"changed, then moved while its old archetype compacts",
       [](StoreModel& m, std::vector<Entity>& all) {
         for (const Entity e : all) m.ChangeKeyInPlace(e, 9);
         for (const Entity e : all) m.SetX(e, 3);
       }},
      {"changed, removed and added back with another key",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[5], 9);
         m.RemoveKey(all[5]);
         m.SetKey(all[5], 4);
       }},
      {"changed and changed back",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[6], 9);
         m.ChangeKeyInPlace(all[6], 1);
       }},
      {"changed, then deleted",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[7], 9);
         m.Delete(all[7]);
       }},
      {"changed, deleted, and its slot's new entity changed too",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[8], 9);
         m.Delete(all[8]);
         const Entity fresh = m.Create({.key = 2, .name = "fresh"});
         ASSERT_EQ(fresh.index, all[8].index);
         m.ChangeKeyInPlace(fresh, 8);
       }},
      {"a new entity in a reused slot changed, then moved",
       [](StoreModel& m, std::vector<Entity>& all) {
         m.ChangeKeyInPlace(all[9], 9);
         m.Delete(all[9]);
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
    c.steps(model, all);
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
