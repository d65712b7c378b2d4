/*
 * Checks how queries walk the store, how recorded commands are applied later, and how system
 * groups run their children. A query gives creation order whatever archetype an entity sits in,
 * and keeps up with changes made after it was built. Since a walk refuses structural changes such
 * as a deletion, these can be recorded in a CommandBuffer and played back afterwards; systems
 * reach one through Commands. Recorder makes the moment of playback visible by logging whether its
 * target already has the tag.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestTypes.h"
#include "platform/ecs/CommandBuffer.h"
#include "platform/ecs/Query.h"
#include "platform/ecs/System.h"

using namespace platform::ecs;
using namespace ecs_test;

namespace {

class QueryTest : public ::testing::Test {
 protected:
  EntityStore store{MakeSchema()};

  // A null scope adds no Parent at all. A Parent holding the null handle would be different: it
  // counts as having the component and can be looked up in the index.
  Entity Make(std::uint32_t key, bool marked = false, Entity scope = kNullEntity) {
    auto batch = store.TakeBatch();
    batch->Add(Key{key});
    if (marked) batch->AddTag<Marked>();
    if (!scope.IsNull()) batch->Add(Parent{scope});
    return batch->Create();
  }

  std::vector<std::uint32_t> Keys(Query& q) {
    std::vector<std::uint32_t> keys;
    q.ForEach<const Key>([&](Entity, const Key& k) { keys.push_back(k.id); });
    return keys;
  }
};

TEST_F(QueryTest, WalksInCreationOrderAcrossArchetypes) {
  Entity a = Make(1);
  Make(2, true);
  Entity c = Make(3);
  Make(4, true);
  store.AddTag<Hidden>(a);  // moves to a newer archetype
  // Entity 3 joins the archetype of 2 and 4 after both, yet must be walked between them.
  store.AddTag<Marked>(c);
  auto q = Query::Over<Key>(store);
  // Finishing one archetype before starting the next could give 1 last or 3 after 4, so the walk
  // has to interleave them by creation.
  EXPECT_EQ(Keys(q), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  store.Remove<Hidden>(a);
  EXPECT_EQ(Keys(q), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(q.Count(), 4u);
}

TEST_F(QueryTest, FiltersByTagsComponentsAndIndexedValue) {
  Entity scope = Make(100, true);
  Make(1, true, scope);
  Make(2, false, scope);
  Make(3, true);
  Entity other = Make(200);
  Make(4, true, other);

  auto marked = Query::Over<Key>(store, QueryFilter().WithTag<Marked>());
  // The scope entity is marked too, and was created first, so 100 leads the list.
  EXPECT_EQ(Keys(marked), (std::vector<std::uint32_t>{100, 1, 3, 4}));
  auto unmarkedUnscoped =
      Query::Over<Key>(store, QueryFilter().WithoutTag<Marked>().WithoutComponent<Parent>());
  // Entity 2 is unmarked as well but has a Parent, which leaves only 200.
  EXPECT_EQ(Keys(unmarkedUnscoped), (std::vector<std::uint32_t>{200}));
  auto inScope = Query::Over<Key>(store, QueryFilter().WhereIndexed<Parent>(scope));
  EXPECT_EQ(Keys(inScope), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(inScope.Count(), 2u);
  auto markedInScope =
      Query::Over<Key>(store, QueryFilter().WhereIndexed<Parent>(scope).WithTag<Marked>());
  EXPECT_EQ(Keys(markedInScope), (std::vector<std::uint32_t>{1}));
}

TEST_F(QueryTest, CachedQueryIsLive) {
  auto q = Query::Over<Key>(store, QueryFilter().WithTag<Hidden>());
  EXPECT_EQ(q.Count(), 0u);
  Entity e = Make(1);
  store.AddTag<Hidden>(e);  // a new archetype after the query was built
  EXPECT_EQ(Keys(q), (std::vector<std::uint32_t>{1}));
  store.Get<Key>(e).id = 9;
  EXPECT_EQ(Keys(q), (std::vector<std::uint32_t>{9}));
  store.Delete(e);
  EXPECT_EQ(q.Count(), 0u);
}

TEST_F(QueryTest, WalkRefusesStructuralChangesAndMutableAccessReindexes) {
  Entity scope = Make(100);
  Entity e = Make(1, false, scope);
  auto q = Query::Over<Key>(store);
  // The refusal leaves the walk as an exception, and the entities must still be there, as the last
  // check of this test shows for e.
  EXPECT_THROW(q.ForEachEntity([&](Entity x) { store.Delete(x); }), StructuralChangeError);
  // The query asks only for Key and the entities have no Position, so the request throws and does
  // not skip them.
  EXPECT_THROW(q.ForEach<Position>([](Entity, Position&) {}), MissingComponentError);
  auto scoped = Query::Over<Parent>(store);
  // Writing through the walk's mutable reference must reach the index: e leaves the bucket of
  // scope and appears under the null handle, which is a key like any other.
  scoped.ForEach<Parent>([&](Entity, Parent& p) { p.scope = kNullEntity; });
  EXPECT_TRUE(store.Lookup<Parent>(scope).empty());
  EXPECT_EQ(store.Lookup<Parent>(kNullEntity).size(), 1u);
  EXPECT_TRUE(store.IsAlive(e));
}

TEST_F(QueryTest, CommandBufferPlaysInOrderSkipsStaleAndIsReusable) {
  Entity a = Make(1);
  Entity b = Make(2);
  CommandBuffer buffer(store);
  buffer.AddComponent(a, Name{"first"});
  buffer.AddComponent(a, Name{"second"});
  buffer.AddTag<Marked>(a);
  buffer.RemoveTag<Marked>(a);
  buffer.Delete(b);
  buffer.AddTag<Marked>(b);  // b is gone by then
  buffer.RemoveComponent<Key>(a);
  EXPECT_EQ(buffer.Size(), 7u);
  // Recording changes nothing in the store until Playback.
  EXPECT_FALSE(store.Has<Name>(a));
  buffer.Playback();
  EXPECT_TRUE(buffer.Empty());
  // Playing in order lets the later Name win, and the tag that was added and then removed ends up
  // absent.
  EXPECT_EQ(store.Read<Name>(a).text, "second");
  EXPECT_FALSE(store.Has<Marked>(a));
  EXPECT_FALSE(store.Has<Key>(a));
  EXPECT_FALSE(store.IsAlive(b));
  buffer.AddComponent(a, Name{"third"});
  buffer.Playback();
  EXPECT_EQ(store.Read<Name>(a).text, "third");
}

TEST_F(QueryTest, CommandBufferGoesOnAfterAFailingCommand) {
  Entity a = Make(1);
  Entity b = Make(2);
  store.SubscribeDeleting([&](Entity d) {
    if (d == a) throw std::runtime_error("no");
  });
  CommandBuffer buffer(store);
  buffer.Delete(a);
  buffer.Delete(b);
  // The failure for a comes out only after the deletion of b has been played, and no command is
  // left to run twice. Entity a is gone too, since a throwing handler does not stop a deletion.
  EXPECT_THROW(buffer.Playback(), std::runtime_error);
  EXPECT_FALSE(store.IsAlive(a));
  EXPECT_FALSE(store.IsAlive(b));
  EXPECT_TRUE(buffer.Empty());
}

// Logs the target's tag state as it is during the update, then records a command adding the tag.
// The suffix ":plain" thus means that no playback has reached the target yet. The log is held by
// reference and must outlive the system.
class Recorder : public SystemBase {
 public:
  Recorder(EntityStore& store, std::string name, std::vector<std::string>& log, Entity target)
      : SystemBase(store, std::move(name)), log_(log), target_(target) {}

 protected:
  void OnUpdate() override {
    log_.push_back(Name() + (Store().Has<Marked>(target_) ? ":marked" : ":plain"));
    Commands().AddTag<Marked>(target_);
  }

 private:
  std::vector<std::string>& log_;
  Entity target_;
};

TEST_F(QueryTest, SystemGroupsRunInOrderAndPlayBackAfterAllChildren) {
  Entity e = Make(1);
  std::vector<std::string> log;
  SystemGroup root(store, "Root");
  auto& sync = root.Add(std::make_unique<SystemGroup>(store, "Sync"));
  sync.Add(std::make_unique<Recorder>(store, "first", log, e));
  sync.Add(std::make_unique<Recorder>(store, "third", log, e));
  // Placed by name behind "first", so it runs before "third" although it was added later.
  sync.AddAfter("first", std::make_unique<Recorder>(store, "second", log, e));
  root.AddAfter("Sync", std::make_unique<Recorder>(store, "game", log, e));
  // The three systems in Sync all see the target untagged, because Sync plays its commands back
  // after its last child. The system after Sync then sees the tag.
  root.Update({16, 16});
  EXPECT_EQ(
      log, (std::vector<std::string>{"first:plain", "second:plain", "third:plain", "game:marked"}));
  EXPECT_EQ(root.Find("Sync"), &sync);
  // Remove hands ownership back. Holding it in taken keeps the sync reference valid for the second
  // Remove, which finds no such child and returns null.
  auto taken = root.Remove(sync);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(root.Size(), 1u);
  EXPECT_EQ(root.Remove(sync), nullptr);
  Recorder loose(store, "loose", log, e);
  // A system that belongs to no group refuses to update.
  EXPECT_THROW(loose.Update({}), std::logic_error);
}

// A throwing system used to end its whole group's run, and every group after it. Each child is
// now guarded on its own: the failure goes to the nearest handler up the groups, and without
// one the group throws the first failure only after every child ran.
TEST_F(QueryTest, AFailingSystemSkipsOnlyItself) {
  class Failing : public SystemBase {
   public:
    using SystemBase::SystemBase;

   protected:
    void OnUpdate() override { throw std::runtime_error(Name() + " failed"); }
  };
  Entity e = Make(1);
  std::vector<std::string> log;
  SystemGroup root(store, "Root");
  auto& sync = root.Add(std::make_unique<SystemGroup>(store, "Sync"));
  sync.Add(std::make_unique<Failing>(store, "broken"));
  sync.Add(std::make_unique<Recorder>(store, "after", log, e));
  auto& game = root.Add(std::make_unique<SystemGroup>(store, "Game"));
  game.Add(std::make_unique<Failing>(store, "also broken"));
  game.Add(std::make_unique<Recorder>(store, "game", log, e));

  // No handler anywhere: everything runs, then the first failure comes out.
  try {
    root.Update({16, 16});
    FAIL() << "the failure was swallowed";
  } catch (const std::runtime_error& error) {
    // Both Failing systems threw, and the one that ran first is reported.
    EXPECT_STREQ(error.what(), "broken failed");
  }
  // Sync still plays back its commands despite the failure inside it, which is why "game" already
  // sees the tag.
  EXPECT_EQ(log, (std::vector<std::string>{"after:plain", "game:marked"}));

  std::vector<std::string> failures;
  // Set on the root alone, so failures inside Sync and Game have to climb to it.
  root.SetFailureHandler([&](const SystemBase& system, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& ex) {
      failures.push_back(system.Name() + ": " + ex.what());
    }
  });
  log.clear();
  EXPECT_NO_THROW(root.Update({16, 32}));
  // The tag is left over from the first update, so both systems see it this time.
  EXPECT_EQ(log, (std::vector<std::string>{"after:marked", "game:marked"}));
  EXPECT_EQ(failures,
            (std::vector<std::string>{"broken: broken failed", "also broken: also broken failed"}));
}

}  // namespace
