/*
 * Exercises the entity store one behaviour at a time: schema declaration, creation through
 * batches, stale handles, in-place edits, deletion handlers, the value index and the change log.
 * Each fixture test starts with a fresh store built from the shared schema, so counts and
 * generations carry nothing over. Entities mostly come from Make, whose key is also the indexed
 * value that later lookups search for. Step order matters in several tests: a freed slot goes to
 * the next creation, and the index picks up an in-place key change only at the next lookup.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestTypes.h"
#include "platform/ecs/Query.h"

using namespace platform::ecs;
using namespace ecs_test;

namespace {

class EntityStoreTest : public ::testing::Test {
 protected:
  EntityStore store{MakeSchema()};

  // An empty name leaves the Name component off altogether, so Make(5) gives an entity with Key
  // alone and Make(1, "x") one with both.
  Entity Make(std::uint32_t key, const std::string& name = {}) {
    auto batch = store.TakeBatch();
    batch->Add(Key{key});
    if (!name.empty()) batch->Add(Name{name});
    return batch->Create();
  }
};

TEST(SchemaTest, DeclaringTwiceChangesNothingAndKindsMustAgree) {
  SchemaBuilder b;
  b.Component<Position>().Component<Position>().Tag<Marked>().Tag<Marked>();
  // Key is declared with an index and then again without one. The plain declaration must not drop
  // the index, which the makeIndex check below confirms. The unary plus turns the lambda into a
  // function pointer.
  b.IndexedComponent<Key>(+[](const Key& k) { return k.id; }).Component<Key>();
  // Marked is already a tag, so declaring it as a component is a conflict of kinds.
  EXPECT_THROW(b.Component<Marked>(), std::logic_error);
  auto schema = b.Build();
  // Position, Marked and Key: six accepted declarations give three types, and the refused one adds
  // none.
  EXPECT_EQ(schema->Count(), 3u);
  EXPECT_TRUE(schema->Info(schema->IdOf<Key>()).makeIndex);
  EXPECT_THROW(schema->IdOf<Unknown>(), UndeclaredTypeError);
  // A builder builds once. Afterwards both another Build and a new declaration are refused.
  EXPECT_THROW(b.Build(), std::logic_error);
  EXPECT_THROW(b.Component<Unknown>(), std::logic_error);
}

TEST_F(EntityStoreTest, BatchAddReplacesAndCreatesOnce) {
  auto batch = store.TakeBatch();
  // The second Position replaces the first, so x reads 3 and not 1, and repeating the tag has no
  // further effect.
  batch->Add(Position{1, 2}).Add(Position{3, 4}).AddTag<Marked>().AddTag<Marked>();
  Entity e = batch->Create();
  // The refused second call must leave no entity behind, which the count of 1 below checks.
  EXPECT_THROW(batch->Create(), std::logic_error);
  EXPECT_EQ(store.Read<Position>(e).x, 3);
  EXPECT_TRUE(store.Has<Marked>(e));
  EXPECT_FALSE(store.Has<Hidden>(e));
  EXPECT_FALSE(store.Has<Name>(e));
  EXPECT_EQ(store.Count(), 1u);
}

TEST_F(EntityStoreTest, PooledBatchStartsEmpty) {
  {
    // The inner scope ends this batch's life before the next one is taken, so the next may reuse
    // it. Neither the Name nor the tag may carry over.
    auto batch = store.TakeBatch();
    batch->Add(Name{"first"}).AddTag<Hidden>();
    batch->Create();
  }
  auto batch = store.TakeBatch();
  EXPECT_FALSE(batch->Has<Name>());
  EXPECT_FALSE(batch->Has<Hidden>());
  // Nothing was added to this batch, yet it still creates an entity.
  Entity e = batch->Create();
  EXPECT_FALSE(store.Has<Name>(e));
}

TEST_F(EntityStoreTest, StaleHandleIsRefusedAfterSlotReuse) {
  Entity a = Make(1);
  store.Delete(a);
  Entity b = Make(2);
  // Delete frees the slot and the next creation takes it, so both handles share an index and
  // differ only in generation. That difference is what lets the store refuse a while b is alive.
  EXPECT_EQ(a.index, b.index);
  EXPECT_NE(a.generation, b.generation);
  EXPECT_FALSE(store.IsAlive(a));
  EXPECT_THROW(store.Get<Key>(a), StaleEntityError);
  EXPECT_THROW(store.Delete(a), StaleEntityError);
  EXPECT_EQ(store.Read<Key>(b).id, 2u);
}

TEST_F(EntityStoreTest, InPlaceAddReplaceRemoveAndTags) {
  Entity e = Make(1, "x");
  // Get returns a mutable reference, so the edit lands in the store with no further call.
  store.Get<Name>(e).text = "changed";
  EXPECT_EQ(store.Read<Name>(e).text, "changed");
  // The first call adds Position and the second overwrites it, leaving y at 8 and not 6. Name must
  // keep its edited text throughout.
  store.AddOrReplace(e, Position{5, 6});
  store.AddOrReplace(e, Position{7, 8});
  EXPECT_EQ(store.Read<Position>(e).y, 8);
  EXPECT_EQ(store.Read<Name>(e).text, "changed");
  store.AddTag<Marked>(e);
  store.Remove<Marked>(e);
  // Removing a tag that is already gone is accepted and changes nothing.
  store.Remove<Marked>(e);
  store.Remove<Position>(e);
  EXPECT_FALSE(store.Has<Position>(e));
  // For an absent component TryGet answers null where Get throws. AddTag refuses Position because
  // the schema declares it as a component, not a tag.
  EXPECT_EQ(store.TryGet<Position>(e), nullptr);
  EXPECT_THROW(store.Get<Position>(e), MissingComponentError);
  EXPECT_THROW(store.AddTag<Position>(e), std::logic_error);
  EXPECT_EQ(store.Read<Name>(e).text, "changed");
}

TEST_F(EntityStoreTest, DeletionEventSeesDataRunsInOrderAndSurvivesThrows) {
  Entity e = Make(7, "doomed");
  std::vector<std::string> seen;
  // This handler reads the doomed entity's Name, so handlers have to run before its data is taken
  // away.
  store.SubscribeDeleting([&](Entity d) { seen.push_back("a:" + store.Read<Name>(d).text); });
  auto second = store.SubscribeDeleting([&](Entity) {
    seen.push_back("b");
    throw std::runtime_error("handler failed");
  });
  store.SubscribeDeleting(
      [&](Entity d) { seen.push_back("c:" + std::to_string(store.Read<Key>(d).id)); });
  // The second handler's exception reaches the caller only after the third has run and the entity
  // and its index entry are gone. A throwing Delete therefore does not mean that the entity
  // survived.
  EXPECT_THROW(store.Delete(e), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:doomed", "b", "c:7"}));
  EXPECT_FALSE(store.IsAlive(e));
  EXPECT_TRUE(store.Lookup<Key>(std::uint32_t{7}).empty());

  store.UnsubscribeDeleting(second);
  seen.clear();
  store.Delete(Make(8, "next"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:next", "c:8"}));
}

TEST_F(EntityStoreTest, DeletingAgainFromTheEventDoesNothingMore) {
  Entity e = Make(1);
  int calls = 0;
  store.SubscribeDeleting([&](Entity d) {
    ++calls;
    // The deletion is already under way here, so this call must return without running the
    // handlers again. Otherwise it would recurse without end.
    store.Delete(d);
  });
  store.Delete(e);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(EntityStoreTest, IndexFollowsCreationChangesAndRemoval) {
  Entity a = Make(5);
  Entity b = Make(5);
  Entity c = Make(6);
  auto five = store.Lookup<Key>(std::uint32_t{5});
  ASSERT_EQ(five.size(), 2u);
  EXPECT_EQ(five[0].entity, a);
  EXPECT_EQ(five[1].entity, b);

  // Nothing tells the index about this write, so the next lookup has to notice that a went from 5
  // to 6.
  store.Get<Key>(a).id = 6;
  auto six = store.Lookup<Key>(std::uint32_t{6});
  ASSERT_EQ(six.size(), 2u);
  EXPECT_EQ(six[0].entity, a);  // creation order, not order of change
  EXPECT_EQ(six[1].entity, c);

  // With a already under 6, moving b to 9 leaves no entity under 5.
  store.AddOrReplace(b, Key{9});
  EXPECT_TRUE(store.Lookup<Key>(std::uint32_t{5}).empty());
  store.Remove<Key>(b);
  EXPECT_TRUE(store.Lookup<Key>(std::uint32_t{9}).empty());
  store.Delete(c);
  EXPECT_EQ(store.Lookup<Key>(std::uint32_t{6}).size(), 1u);
  // The argument's type must be that of the indexed value, std::uint32_t here, so the same number
  // as std::uint16_t is refused. Position has no index at all.
  EXPECT_THROW(store.Lookup<Key>(std::uint16_t{6}), std::logic_error);
  EXPECT_THROW(store.Lookup<Position>(std::uint32_t{6}), std::logic_error);
}

// Index keys that name no entity any more used to keep an empty bucket each, so an index over
// ids that never come back grew with every entity ever made. A bucket goes when it empties,
// except one a walk is reading, which goes when the walk ends.
TEST_F(EntityStoreTest, AnIndexKeepsNoBucketForAKeyWithoutEntities) {
  // KeyCount is read straight from the index, because an empty lookup result would not tell an
  // empty bucket from a missing one.
  IndexBase* index = store.IndexOf(store.TypeOf<Key>());
  ASSERT_NE(index, nullptr);
  Entity a = Make(5);
  Entity b = Make(5);
  Make(6);
  EXPECT_EQ(index->KeyCount(), 2u);
  store.Delete(a);
  // b still holds key 5, so the bucket stays until b is deleted too.
  EXPECT_EQ(index->KeyCount(), 2u);
  store.Delete(b);
  EXPECT_EQ(index->KeyCount(), 1u);
  Entity c = Make(8);
  store.Get<Key>(c).id = 9;  // an in-place change moves the entity on the next lookup
  EXPECT_EQ(store.Lookup<Key>(std::uint32_t{9}).size(), 1u);
  // Keys 6 and 9 remain: the bucket for 8 went when the lookup moved its only entity.
  EXPECT_EQ(index->KeyCount(), 2u);
  store.Remove<Key>(c);
  EXPECT_EQ(index->KeyCount(), 1u);

  // Each pass uses a key of its own, from 100 to 10099, and only the bucket for 6 may be left at
  // the end.
  for (std::uint32_t i = 0; i < 10000; ++i) store.Delete(Make(100 + i));
  EXPECT_EQ(index->KeyCount(), 1u);

  Entity walked = Make(5);
  auto q = Query::Over<Key>(store, QueryFilter().WhereIndexed<Key>(std::uint32_t{5}));
  int visited = 0;
  q.ForEachEntity([&](Entity e) {
    ++visited;
    store.AddOrReplace(e, Key{7});  // empties the bucket being walked, which stays for now
    // Buckets 5, 6 and 7, the first of them empty but held by the walk.
    EXPECT_EQ(index->KeyCount(), 3u);
  });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(index->KeyCount(), 2u);  // 6 and 7
  EXPECT_EQ(store.Lookup<Key>(std::uint32_t{7})[0].entity, walked);
  EXPECT_TRUE(store.Lookup<Key>(std::uint32_t{5}).empty());
}

TEST_F(EntityStoreTest, NonTrivialValuesSurviveMovesAndCompaction) {
  std::vector<Entity> all;
  for (int i = 0; i < 200; ++i)
    all.push_back(Make(static_cast<std::uint32_t>(i), "long name number " + std::to_string(i)));
  // Deleting the 100 even entries leaves dead rows among the survivors, and tagging 1, 5, 9 and so
  // on then moves 50 of those to another archetype. Names must be intact in both groups.
  for (int i = 0; i < 200; i += 2) store.Delete(all[static_cast<std::size_t>(i)]);
  for (int i = 1; i < 200; i += 4) store.AddTag<Marked>(all[static_cast<std::size_t>(i)]);
  for (int i = 1; i < 200; i += 2) {
    EXPECT_EQ(store.Read<Name>(all[static_cast<std::size_t>(i)]).text,
              "long name number " + std::to_string(i));
  }
  EXPECT_EQ(store.Count(), 100u);
}

}  // namespace

namespace {

// A tracked type's log lists an entity once at every access that can write its component (and
// only those), for the reader that walks changes instead of every entity; a reused slot's new
// entity is listed anew.
TEST(ChangeLogTest, EveryWritingAccessListsItsEntityOnce) {
  EntityStore store{MakeSchema()};
  auto make = [&] {
    auto batch = store.TakeBatch();
    batch->Add(Position{});
    batch->Add(Name{"n"});
    return batch->Create();
  };
  const Entity before = make();
  ChangeLog& log = store.TrackChanges(store.TypeOf<Position>());
  EXPECT_EQ(&log, &store.TrackChanges(store.TypeOf<Position>()));
  EXPECT_TRUE(log.Entries().empty()) << "what changed before tracking is not listed";

  const Entity created = make();
  const Entity other = make();
  // Retain keeps the entries for which the predicate returns true, so this one empties the log.
  // The cases below use it as their reset.
  log.Retain([](Entity) { return false; });
  EXPECT_TRUE(log.Entries().empty());

  struct Case {
    const char* name;
    std::function<void()> access;
    bool listed;
  };
  const std::vector<Case> cases{
      {"Read", [&] { (void)store.Read<Position>(other); }, false},
      {"Get of another type", [&] { store.Get<Name>(other).text = "x"; }, false},
      {"a const walk",
       [&] {
         Query::Over<const Position>(store).ForEach<const Position>([](Entity, const Position&) {});
       },
       false},
      {"Get", [&] { store.Get<Position>(other).x = 1; }, true},
      {"TryGet", [&] { store.TryGet<Position>(other)->x = 2; }, true},
      {"a walk's non-const value",
       [&] {
         Query::Over<Position>(store).ForEach<Position>([&](Entity e, Position& p) {
           if (e == other) p.x = 3;
         });
       },
       true},
      {"AddOrReplace",
       [&] {
         store.AddOrReplace(other, Position{4, 0});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Retain([](Entity) { return false; });
    c.access();
    // The second access would show up as a duplicate if the log did not list an entity once.
    c.access();
    std::vector<Entity> expected;
    if (c.listed) expected.push_back(other);
    if (c.name == std::string("a walk's non-const value")) {
      // The walk asks for a mutable Position, so every entity it visits is listed although only
      // one is written. The log follows access and does not compare values.
      expected = {before, created, other};
    }
    EXPECT_EQ(std::vector<Entity>(log.Entries().begin(), log.Entries().end()), expected);
  }

  log.Retain([](Entity) { return false; });
  const Entity fresh = make();
  EXPECT_EQ(std::vector<Entity>(log.Entries().begin(), log.Entries().end()),
            std::vector<Entity>{fresh})
      << "a creation with the component lists it";
  // Keeping this entry means the log still holds a dead handle when the slot is reused. The two
  // handles share an index, so telling entries apart by index alone would lose the new entity.
  log.Retain([&](Entity e) { return e == fresh; });
  store.Delete(fresh);
  const Entity reused = make();
  ASSERT_EQ(reused.index, fresh.index);
  EXPECT_EQ(std::vector<Entity>(log.Entries().begin(), log.Entries().end()),
            (std::vector<Entity>{fresh, reused}))
      << "the slot's next entity is listed though its last one still is";
}

}  // namespace
