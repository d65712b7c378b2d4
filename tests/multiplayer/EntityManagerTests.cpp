/*
 * Checks how networked entities are registered, created, numbered, looked up and deleted. The
 * store builds an entity from its archetype and runs the caller's configure callback; the manager
 * on top gives out network ids, finds entities by id through an index and raises delete events.
 * Each test starts with its own TestWorld, so local sequences begin at 1 and the expected ids
 * follow from the order of creation in the test. Several tests make a step fail on purpose and
 * then check that no entity, sequence or suppression count is left in a wrong state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "TestWorld.h"
#include "platform/logging/CaptureSink.h"

using namespace mp_test;
using platform::logging::Level;
using platform::logging::Pipeline;
using platform::logging::ScopedCapture;

namespace {

class EntityManagerTest : public ::testing::Test {
 protected:
  // The pipeline is shared by the whole process, so the level lowered here for the captured
  // messages has to be put back in TearDown, or it would leak into later tests.
  void SetUp() override { Pipeline::Instance().SetMinimumLevel(Level::Debug); }
  void TearDown() override { Pipeline::Instance().SetMinimumLevel(Level::Information); }
  TestWorld world;
};

TEST_F(EntityManagerTest, ArchetypeNumbersAndScopeEntities) {
  EXPECT_EQ(world.areaArchetype.ArchetypeId().Value(), 0);
  EXPECT_EQ(world.playerArchetype.ArchetypeId().Value(), 1);
  EXPECT_EQ(world.game.monster.Value(), 2);
  EXPECT_EQ(world.game.forced.Value(), 4);
  // Ids are handed out in order of registration from 0, so five archetypes hold 0 to 4 and the
  // counter is the next free id.
  EXPECT_EQ(world.store.ArchetypeCounter(), 5u);
  Entity area = world.MakeArea(4);
  auto& w = world.wrapped;
  EXPECT_TRUE(w.Has<ScopeEntityTag>(area));
  EXPECT_EQ(w.Read<RoomRules>(area).rounds, 3);
  EXPECT_EQ(w.Read<AreaScopeComponent>(area).areaId, AreaId(4));
  EXPECT_EQ(w.Lookup<AreaScopeComponent>(AreaId(4)).size(), 1u);  // index follows the setter
  Entity player = world.MakePlayer(9);
  EXPECT_EQ(w.Lookup<PlayerScopeComponent>(PlayerId(9))[0].entity, player);
}

TEST_F(EntityManagerTest, UnknownArchetypeFailsAndUsesItsSequence) {
  try {
    // 5 is the first id that no archetype holds. This goes straight to the store, so it uses up no
    // network sequence.
    world.store.CreateEntity(ArchetypeId(5));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Archetype with ID ArchetypeId[5] is not registered.");
  }
  ScopedCapture capture;
  auto first = world.manager.CreateNetworkedEntity(world.game.monster);
  EXPECT_EQ(first.networkId, NetworkId(PlayerId::Server, 1));
  EXPECT_THROW(world.manager.CreateNetworkedEntity(ArchetypeId(200)), std::invalid_argument);
  auto third = world.manager.CreateNetworkedEntity(world.game.monster);
  // The refused creation above consumed sequence 2 and it is not given out again. Callers must not
  // assume that sequences have no gaps.
  EXPECT_EQ(third.networkId.Sequence(), 3);
  EXPECT_EQ(world.wrapped.Count(), 2u);
  auto lines = capture->Messages();
  // One line for each entity that was made; the refused creation logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Network entity NetId[PlayerId.Server, 1] created (locally)");
}

TEST_F(EntityManagerTest, ConfigureRunsAfterBuildAndAFailingCallbackLeavesNothing) {
  Entity e = world.store.CreateEntity(world.areaArchetype.ArchetypeId(), [](EntityBuilder& b) {
    b.Batch.Add(MetadataComponent::Make(NetworkId(PlayerId(1), 2), ArchetypeId(0), PlayerId(1)));
  });
  // The id read back is the one the callback added.
  EXPECT_EQ(world.wrapped.Read<MetadataComponent>(e).Id(), NetworkId(PlayerId(1), 2));
  const auto count = world.wrapped.Count();
  EXPECT_THROW(world.store.CreateEntity(world.game.monster,
                                        [](EntityBuilder&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(world.wrapped.Count(), count);
  // The abandoned batch went back to the pool empty.
  Entity next = world.store.CreateEntity(world.game.forced);
  // The monster build had put an HpComponent in the batch before the callback threw. This
  // archetype has none, so a leftover would show up here.
  EXPECT_FALSE(world.wrapped.Has<HpComponent>(next));

  // With an empty registry the area archetype still brings its tag and scope component. RoomRules
  // comes from the registry, so it is missing.
  AreaComponentRegistry empty;
  DefaultAreaArchetypeRegistration bare(empty);
  bare.Register(world.store);
  Entity scope = world.store.CreateEntity(bare.ArchetypeId());
  EXPECT_TRUE(world.wrapped.Has<ScopeEntityTag>(scope));
  EXPECT_TRUE(world.wrapped.Has<AreaScopeComponent>(scope));
  EXPECT_FALSE(world.wrapped.Has<RoomRules>(scope));
}

TEST_F(EntityManagerTest, The257thArchetypeIsRefused) {
  // Five archetypes exist already, so 251 more fill the ids 0 to 255.
  for (int i = 5; i < 256; ++i) world.store.RegisterArchetype({});
  EXPECT_EQ(world.store.ArchetypeCounter(), 256u);
  EXPECT_THROW(world.store.RegisterArchetype({}), std::length_error);
  // The refusal comes before the counter moves.
  EXPECT_EQ(world.store.ArchetypeCounter(), 256u);
  EXPECT_TRUE(world.store.IsRegistered(ArchetypeId(0)));  // no wrap onto the area archetype
}

TEST_F(EntityManagerTest, CreationOwnerScopeAndConfigureOrder) {
  Entity area = world.MakeArea(1);
  auto made = world.manager.CreateNetworkedEntity(
      world.game.monster, [](EntityBuilder& b) { b.Batch.Add(NicknameComponent{"set by build"}); },
      area, PlayerId(7));
  auto& w = world.wrapped;
  EXPECT_EQ(w.Read<MetadataComponent>(made.entity).Owner(), PlayerId(7));
  // Owner and creator are separate: the owner is the player passed in, while the creator stays the
  // side that made the entity.
  EXPECT_EQ(made.networkId.Creator(), PlayerId::Server);
  EXPECT_EQ(w.Read<InScopeComponent>(made.entity).scope, area);
  EXPECT_TRUE(w.Has<LocallyCreatedEntityTag>(made.entity));
  EXPECT_EQ(w.Read<NicknameComponent>(made.entity).nickname, "set by build");
  // The callback adds to what the archetype built; the hit points from the build are still there.
  EXPECT_EQ(w.Read<HpComponent>(made.entity).maxHp, 100);
  Entity unscoped = world.Make(world.game.monster);
  EXPECT_FALSE(w.Has<InScopeComponent>(unscoped));
  EXPECT_EQ(w.Read<MetadataComponent>(unscoped).Owner(), PlayerId::Server);

  // A remote entity keeps the id it arrives with and does not get the tag for local creation.
  auto remote = world.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(3), 17), world.game.hero, PlayerId(3)), area);
  EXPECT_FALSE(w.Has<LocallyCreatedEntityTag>(remote));
  EXPECT_TRUE(w.Has<DisallowOwnershipTransferTag>(remote));
  // The area, the scoped monster and the unscoped one took 1 to 3. The remote sequence 17 does not
  // move the local counter.
  EXPECT_EQ(world.manager.LastSequence(), 3);
  Entity found;
  EXPECT_TRUE(world.manager.TryGetEntityByNetworkId(NetworkId(PlayerId(3), 17), found));
  EXPECT_EQ(found, remote);
  NetworkedOwnershipManager ownership(world.store, platform::logging::Logger("RelayServer"));
  PlayerId owner;
  EXPECT_TRUE(ownership.TryGetOwner(NetworkId(PlayerId(3), 17), owner));
  EXPECT_EQ(owner, PlayerId(3));
  EXPECT_FALSE(ownership.TryGetOwner(NetworkId(PlayerId(3), 18), owner));
  // A failed lookup overwrites the output with the server instead of leaving player 3 in it, so
  // callers must test the result before using the owner.
  EXPECT_EQ(owner, PlayerId::Server);
}

TEST_F(EntityManagerTest, DuplicateNetworkIdsAreReportedAndNotFound) {
  auto metadata =
      MetadataComponent::Make(NetworkId(PlayerId(2), 5), world.game.monster, PlayerId(2));
  world.manager.CreateRemoteNetworkedEntity(metadata);
  // Creation accepts the repeated id; the clash is reported at lookup.
  world.manager.CreateRemoteNetworkedEntity(metadata);
  ScopedCapture capture;
  Entity found;
  EXPECT_FALSE(world.manager.TryGetEntityByNetworkId(metadata.Id(), found));
  EXPECT_TRUE(found.IsNull());
  // Starts at a value other than the server, so that the reset by the failed lookup is visible.
  PlayerId owner(9);
  NetworkedOwnershipManager ownership(world.store, platform::logging::Logger("RelayServer"));
  EXPECT_FALSE(ownership.TryGetOwner(metadata.Id(), owner));
  EXPECT_EQ(owner, PlayerId::Server);
  auto errors = capture->WithTemplate(
      "Multiple entities found with NetworkId {NetworkId}. This should not happen.");
  // One error from the manager's lookup and one from the ownership manager's.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(
      errors[0].Render(false),
      "Multiple entities found with NetworkId NetId[PlayerId[2], 5]. This should not happen.");
  capture->Clear();
  // An id that no entity has is an ordinary miss and logs nothing, unlike a duplicate.
  EXPECT_FALSE(world.manager.TryGetEntityByNetworkId(NetworkId(PlayerId(2), 6), found));
  EXPECT_TRUE(capture->Events().empty());
}

TEST_F(EntityManagerTest, DeletionEventsAndScopeDeletion) {
  std::vector<std::string> events;
  // The handler reads a component of the entity being deleted, so the event must be raised while
  // the components are still there.
  world.manager.SubscribeEntityDelete([&](Entity e, NetworkId id) {
    events.push_back(id.ToString() + " hp " +
                     std::to_string(static_cast<int>(world.wrapped.Read<HpComponent>(e).maxHp)));
  });
  // The area takes sequence 1, which is why the first monster appears as 2 in the event below.
  Entity area = world.MakeArea(2);
  Entity a = world.Make(world.game.monster, area);
  world.Make(world.game.monster, area);
  world.Make(world.game.hero, area);
  Entity outside = world.Make(world.game.monster);
  Entity plain = world.wrapped.CreateEntity();

  ScopedCapture capture;
  world.wrapped.Delete(a);
  EXPECT_EQ(events, (std::vector<std::string>{"NetId[PlayerId.Server, 2] hp 100"}));
  world.wrapped.Delete(plain);
  // The plain entity has no network id, so its deletion adds neither an event nor a log line; the
  // one line belongs to the monster.
  EXPECT_EQ(capture->Events().size(), 1u);
  Entity found;
  EXPECT_FALSE(world.manager.TryGetEntityByNetworkId(NetworkId(PlayerId::Server, 2), found));

  events.clear();
  capture->Clear();
  try {
    // The scope check must come before any deletion, since the entity passed in has to survive the
    // refusal.
    world.manager.DeleteEntitiesInScope(outside);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Entity is not a scope entity.");
  }
  EXPECT_TRUE(world.wrapped.IsAlive(outside));
  world.Make(world.game.monster, area);
  world.manager.DeleteEntitiesInScope(area);
  // Deleting a scope suppresses the delete events, but each deletion is still logged.
  EXPECT_TRUE(events.empty());
  // Three entities were left in the area after one was deleted and one added, and the scope entity
  // itself is the fourth.
  EXPECT_EQ(capture->WithTemplate("Network entity {NetId} deleted").size(), 4u);
  EXPECT_EQ(world.wrapped.Count(), 1u);
  EXPECT_TRUE(world.wrapped.IsAlive(outside));
  EXPECT_EQ(world.manager.DeleteSuppression(), 0);
  // The area went with its contents, so its handle is now stale.
  EXPECT_THROW(world.manager.DeleteEntitiesInScope(area), platform::ecs::StaleEntityError);
}

TEST_F(EntityManagerTest, SuppressionIsRestoredWhenADeletionThrows) {
  Entity area = world.MakeArea(2);
  Entity inside = world.Make(world.game.monster, area);
  // Subscribes to the world itself, below the manager, so this handler runs even while the
  // manager's delete events are suppressed.
  world.wrapped.SubscribeDeleting([&](Entity e) {
    if (e == inside) throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(world.manager.DeleteEntitiesInScope(area), std::runtime_error);
  // The count must come back down on the exception path too; otherwise later deletions would raise
  // no events.
  EXPECT_EQ(world.manager.DeleteSuppression(), 0);
  // The exception reaches the caller, yet the entity and its area are both gone.
  EXPECT_FALSE(world.wrapped.IsAlive(inside));
  EXPECT_FALSE(world.wrapped.IsAlive(area));
  // A fresh deletion proves that events are raised again, beyond the counter reading 0.
  int raised = 0;
  world.manager.SubscribeEntityDelete([&](Entity, NetworkId) { ++raised; });
  world.wrapped.Delete(world.Make(world.game.monster));
  EXPECT_EQ(raised, 1);
}

// A deletion handler that unsubscribes itself while the delete event runs. The old event
// erased its entry at once, so the handler behind it slid into the slot just visited and
// missed that deletion; every handler after it must still see it.
TEST_F(EntityManagerTest, AHandlerUnsubscribingDuringTheEventDoesNotHideTheDeletionFromTheNext) {
  std::vector<std::string> seen;
  // Declared ahead of the subscription because the lambda captures it by reference; it holds the
  // real id by the time the event runs.
  INetworkedEntityManager::SubscriptionId first = 0;
  first = world.manager.SubscribeEntityDelete([&](Entity, NetworkId id) {
    seen.push_back("first " + id.ToString());
    world.manager.UnsubscribeEntityDelete(first);
  });
  world.manager.SubscribeEntityDelete(
      [&](Entity, NetworkId id) { seen.push_back("second " + id.ToString()); });
  world.manager.SubscribeEntityDelete(
      [&](Entity, NetworkId id) { seen.push_back("third " + id.ToString()); });
  world.wrapped.Delete(world.Make(world.game.monster));
  // All three handlers see the first deletion, in order of subscription, although the first
  // removes itself midway.
  EXPECT_EQ(seen, (std::vector<std::string>{"first NetId[PlayerId.Server, 1]",
                                            "second NetId[PlayerId.Server, 1]",
                                            "third NetId[PlayerId.Server, 1]"}));
  seen.clear();
  world.wrapped.Delete(world.Make(world.game.monster));
  // The removal holds from the next event on.
  EXPECT_EQ(seen, (std::vector<std::string>{"second NetId[PlayerId.Server, 2]",
                                            "third NetId[PlayerId.Server, 2]"}));
}

// NetworkIds are never reused, so every networked entity ever made used to leave an empty
// bucket in the NetworkId index: a client's create/delete churn grew the server without
// bound. Across a million cycles the index must stay at the live entities' size.
TEST_F(EntityManagerTest, CreateDeleteChurnLeavesTheNetworkIdIndexFlat) {
  // Undoes the debug level of SetUp, so a million cycles do not each produce debug lines.
  Pipeline::Instance().SetMinimumLevel(Level::Information);
  auto* index = world.wrapped.IndexOf(world.wrapped.TypeOf<MetadataComponent>());
  // Stops the test here if the component has no index, before the pointer is used.
  ASSERT_NE(index, nullptr);
  // One live entity makes the baseline nonempty, and the lookup at the end shows that clearing
  // empty buckets left its entry alone.
  Entity keep = world.Make(world.game.monster);
  const std::size_t before = index->KeyCount();
  for (int i = 0; i < 1'000'000; ++i) world.wrapped.Delete(world.Make(world.game.monster));
  EXPECT_EQ(index->KeyCount(), before);
  EXPECT_EQ(world.wrapped.Count(), 1u);
  EXPECT_TRUE(world.wrapped.IsAlive(keep));
  Entity found;
  EXPECT_TRUE(world.manager.TryGetEntityByNetworkId(NetworkId(PlayerId::Server, 1), found));
}

// Reaches the top of the sequence range without 2^31 creations.
struct TopSequenceManager : NetworkedEntityManager {
  using NetworkedEntityManager::NetworkedEntityManager;
  // Sets the last sequence used, so the next creation takes last + 1.
  void JumpTo(std::int32_t last) { lastSequence_ = last; }
};

TEST_F(EntityManagerTest, SequenceOverflowIsRefused) {
  TopSequenceManager manager(world.store, world.local, platform::logging::Logger("RelayServer"));
  // One below the maximum: the next creation may still take the maximum itself, and the one after
  // it has no number left.
  manager.JumpTo(std::numeric_limits<std::int32_t>::max() - 1);
  auto last = manager.CreateNetworkedEntity(world.game.monster);
  EXPECT_EQ(last.networkId.Sequence(), std::numeric_limits<std::int32_t>::max());
  const auto count = world.wrapped.Count();
  // Refused before anything changes: no entity is added and the last sequence stays at the
  // maximum, so it cannot wrap to a negative number.
  EXPECT_THROW(manager.CreateNetworkedEntity(world.game.monster), std::overflow_error);
  EXPECT_EQ(world.wrapped.Count(), count);
  EXPECT_EQ(manager.LastSequence(), std::numeric_limits<std::int32_t>::max());
}

}  // namespace
