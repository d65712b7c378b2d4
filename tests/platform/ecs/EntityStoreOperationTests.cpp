// One table per structural operation. Every case starts from a world where
// entities of the operation's source and target archetypes are interleaved in
// creation order, applies the operation to every source entity (oldest first,
// then newest first, so rows land in the middle of the target and the source
// passes its compaction point half-way), and compares the whole world against
// a plain model after every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreModel.h"
#include "platform/ecs/Limits.h"

using namespace platform::ecs;
using namespace ecs_test;

namespace {

// Enough source rows that moving them all out passes the compaction threshold.
constexpr int kPopulation = 3 * static_cast<int>(kCompactMinDeadRows);

std::string LongName(int i) { return "entity name number " + std::to_string(i); }

// The shape of an entity and values that depend on its number, so that a value
// landing on the wrong entity is seen.
struct Shape {
  bool key = false;
  bool name = false;
  bool position = false;
  bool marked = false;

  Expected For(int i) const {
    Expected e;
    if (key) e.key = static_cast<std::uint32_t>(i % 5);
    if (name) e.name = LongName(i);
    if (position) e.x = static_cast<float>(i);
    e.marked = marked;
    return e;
  }
};

enum class Order { OldestFirst, NewestFirst };

struct OperationCase {
  const char* name;
  Shape source;
  Shape target;  // what a source entity looks like after the operation
  void (*apply)(StoreModel& model, Entity entity, int i);
};

std::string CaseName(const OperationCase& c, Order order) {
  return std::string(c.name) + (order == Order::OldestFirst ? ", oldest first" : ", newest first");
}

// Interleaves source and target entities, applies the case to every source
// entity in the given order and checks the world after each step, then checks
// that both archetypes still take new entities.
void RunCase(const OperationCase& c, Order order) {
  SCOPED_TRACE(CaseName(c, order));
  EntityStore store{MakeSchema()};
  StoreModel model(store);
  std::vector<std::pair<Entity, int>> sources;
  for (int i = 0; i < kPopulation; ++i) {
    const bool isSource = i % 3 != 1;
    const Entity e = model.Create((isSource ? c.source : c.target).For(i));
    if (isSource) sources.emplace_back(e, i);
  }
  ASSERT_NO_FATAL_FAILURE(model.Verify());
  if (order == Order::NewestFirst) std::reverse(sources.begin(), sources.end());
  for (const auto& [entity, i] : sources) {
    c.apply(model, entity, i);
    ASSERT_NO_FATAL_FAILURE(model.Verify());
  }
  model.Create(c.source.For(kPopulation));
  model.Create(c.target.For(kPopulation + 1));
  ASSERT_NO_FATAL_FAILURE(model.Verify());
}

void RunTable(const std::vector<OperationCase>& table) {
  for (const auto& c : table) {
    RunCase(c, Order::OldestFirst);
    RunCase(c, Order::NewestFirst);
  }
}

TEST(EntityStoreAddTest, AddingKeepsEveryValueIndexAndOrder) {
  RunTable({
      {"new trivial component",
       {.key = true, .name = true},
       {.key = true, .name = true, .position = true},
       [](StoreModel& m, Entity e, int i) { m.SetX(e, static_cast<float>(i)); }},
      {"new non-trivial component",
       {.key = true, .position = true},
       {.key = true, .name = true, .position = true},
       [](StoreModel& m, Entity e, int i) { m.SetName(e, LongName(i)); }},
      {"new indexed component",
       {.name = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int i) { m.SetKey(e, static_cast<std::uint32_t>(i % 5)); }},
      {"new tag",
       {.key = true, .name = true},
       {.key = true, .name = true, .marked = true},
       [](StoreModel& m, Entity e, int) { m.Mark(e); }},
      {"first component of an empty entity",
       {},
       {.name = true},
       [](StoreModel& m, Entity e, int i) { m.SetName(e, LongName(i)); }},
      {"replacing a component in place",
       {.key = true, .name = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int i) { m.SetName(e, LongName(i + 1000)); }},
      {"replacing an indexed value",
       {.key = true, .name = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int i) { m.SetKey(e, static_cast<std::uint32_t>(i % 3 + 10)); }},
      {"a tag already held",
       {.key = true, .marked = true},
       {.key = true, .marked = true},
       [](StoreModel& m, Entity e, int) { m.Mark(e); }},
  });
}

TEST(EntityStoreRemoveTest, RemovingKeepsEveryValueIndexAndOrder) {
  RunTable({
      {"trivial component",
       {.key = true, .name = true, .position = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int) { m.RemoveX(e); }},
      {"non-trivial component",
       {.key = true, .name = true, .position = true},
       {.key = true, .position = true},
       [](StoreModel& m, Entity e, int) { m.RemoveName(e); }},
      {"indexed component",
       {.key = true, .name = true},
       {.name = true},
       [](StoreModel& m, Entity e, int) { m.RemoveKey(e); }},
      {"tag",
       {.key = true, .name = true, .marked = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int) { m.Unmark(e); }},
      {"last component", {.name = true}, {}, [](StoreModel& m, Entity e, int) { m.RemoveName(e); }},
      {"a component not held",
       {.key = true, .name = true},
       {.key = true, .name = true},
       [](StoreModel& m, Entity e, int) { m.RemoveX(e); }},
  });
}

TEST(EntityStoreAddTest, AddingAndRemovingTheSameTypeReturnsToTheFirstArchetype) {
  EntityStore store{MakeSchema()};
  StoreModel model(store);
  std::vector<Entity> all;
  for (int i = 0; i < kPopulation; ++i)
    all.push_back(model.Create({.key = 1, .name = LongName(i)}));
  const std::size_t archetypes = store.ArchetypeCount();
  for (int round = 0; round < 3; ++round) {
    for (const Entity e : all) model.SetX(e, static_cast<float>(round));
    ASSERT_NO_FATAL_FAILURE(model.Verify());
    for (const Entity e : all) model.RemoveX(e);
    ASSERT_NO_FATAL_FAILURE(model.Verify());
  }
  // The cached transitions lead back to the same two archetypes every round.
  EXPECT_EQ(store.ArchetypeCount(), archetypes + 1);
}

// A value read from the archetype the entity moves into: making room for the
// new row may reallocate the column that holds the value being copied.
TEST(EntityStoreAddTest, ValueReadFromTheTargetArchetypeSurvivesItsGrowth) {
  EntityStore store{MakeSchema()};
  StoreModel model(store);
  std::vector<Entity> named;
  std::vector<Entity> bare;
  for (int i = 0; i < kPopulation; ++i) {
    named.push_back(model.Create({.key = 1, .name = LongName(i)}));
    bare.push_back(model.Create({.key = 2}));
  }
  for (std::size_t i = 0; i < bare.size(); ++i) {
    model.Of(bare[i]).name = store.Read<Name>(named[i]).text;
    store.AddOrReplace(bare[i], store.Read<Name>(named[i]));
  }
  ASSERT_NO_FATAL_FAILURE(model.Verify());
}

struct DeleteCase {
  const char* name;
  bool (*doomed)(int i);
};

TEST(EntityStoreDeleteTest, DeletingAcrossCompactionKeepsSurvivorsAndReusesSlots) {
  const DeleteCase table[] = {
      {"every other", [](int i) { return i % 2 == 0; }},
      {"the oldest three quarters", [](int i) { return i < kPopulation * 3 / 4; }},
      {"the newest half", [](int i) { return i >= kPopulation / 2; }},
      {"all but the first and the last", [](int i) { return i != 0 && i != kPopulation - 1; }},
      {"all", [](int) { return true; }},
      {"one in the middle", [](int i) { return i == kPopulation / 2; }},
  };
  for (const auto& c : table) {
    for (const bool newestFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (newestFirst ? ", newest first" : ", oldest first"));
      EntityStore store{MakeSchema()};
      StoreModel model(store);
      std::vector<Entity> doomed;
      for (int i = 0; i < kPopulation; ++i) {
        // Two archetypes, so deletions in one must not disturb the other.
        const Entity e = model.Create(
            {.key = static_cast<std::uint32_t>(i % 4), .name = LongName(i), .marked = i % 3 == 0});
        if (c.doomed(i)) doomed.push_back(e);
      }
      if (newestFirst) std::reverse(doomed.begin(), doomed.end());
      for (const Entity e : doomed) {
        model.Delete(e);
        ASSERT_NO_FATAL_FAILURE(model.Verify());
      }
      // New entities take the freed slots with a new generation; the old
      // handles stay refused.
      for (std::size_t n = 0; n < doomed.size(); ++n) {
        const Entity fresh = model.Create(
            {.key = 7, .name = LongName(1000 + static_cast<int>(n)), .marked = n % 2 == 1});
        const bool reused = std::any_of(doomed.begin(), doomed.end(), [&](Entity d) {
          return d.index == fresh.index && d.generation != fresh.generation;
        });
        EXPECT_TRUE(reused) << "entity " << fresh.ToString() << " did not reuse a freed slot";
      }
      ASSERT_NO_FATAL_FAILURE(model.Verify());
    }
  }
}

}  // namespace
