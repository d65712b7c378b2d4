// Generations at the end of their range. A slot reaches it only after four
// billion deletions, so the test sets a free slot's generation directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "StoreModel.h"

namespace platform::ecs {

struct EntityStoreTestAccess {
  static void SetGeneration(EntityStore& store, std::uint32_t index, std::uint32_t generation) {
    auto& record = store.records_.at(index);
    if (record.alive) throw std::logic_error("only a free slot's generation may be set");
    record.generation = generation;
  }
};

}  // namespace platform::ecs

using namespace platform::ecs;
using namespace ecs_test;

namespace {

constexpr std::uint32_t kLast = 0xFFFFFFFFu;

TEST(EntityGenerationTest, WrapsPastTheLastGenerationWithoutEverUsingZero) {
  struct Case {
    std::uint32_t start;
    std::vector<std::uint32_t> then;  // the slot's generations on the next reuses
  };
  const Case table[] = {
      {kLast - 2, {kLast - 1, kLast, 1, 2}},
      {kLast - 1, {kLast, 1, 2}},
      {kLast, {1, 2, 3}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("from generation " + std::to_string(c.start));
    EntityStore store{MakeSchema()};
    StoreModel model(store);
    model.Create({.key = 5, .name = "neighbour before"});
    // A slot that has been used once, so that it is on the free list.
    const Entity first = store.CreateEntity();
    store.Delete(first);
    EntityStoreTestAccess::SetGeneration(store, first.index, c.start);

    const Entity nullGeneration{first.index, 0};
    Entity current = model.Create({.key = 5, .name = "in the slot", .marked = true});
    ASSERT_EQ(current.index, first.index);
    ASSERT_EQ(current.generation, c.start);
    model.Create({.key = 5, .name = "neighbour after"});
    for (const std::uint32_t expected : c.then) {
      model.Delete(current);
      current = model.Create({.key = 5, .name = "in the slot", .x = 1});
      ASSERT_EQ(current.index, first.index);
      EXPECT_EQ(current.generation, expected);
      EXPECT_FALSE(store.IsAlive(nullGeneration));
      EXPECT_THROW(store.Get<Key>(nullGeneration), StaleEntityError);
      // Every earlier handle of the slot is refused, the index holds only the
      // current one, and the neighbours keep their places.
      ASSERT_NO_FATAL_FAILURE(model.Verify());
    }
  }
}

}  // namespace
