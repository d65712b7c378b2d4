/*
 * Checks how newly created entities are announced per scope, and how the queries behind such
 * per-scope work are cached. A recording subclass supplies the filter and header for each
 * SendContext and keeps the bytes that would have gone out. The first test runs it inside a
 * world's system group, inspects the messages and replays one into a second world. The second
 * drives ScopeQueryCache directly and counts how often its factory is called.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ReplicationHelpers.h"
#include "multiplayer/SendEntityCreatedSystemBase.h"

using namespace mp_test;
using platform::ecs::QueryFilter;
using platform::io::ByteWriter;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

// Runs the base class over a fixed list of contexts and stores each message in `sent`, in context
// order, so sent[0] belongs to the first context that had something to announce.
class RecordingCreatedSystem : public SendEntityCreatedSystemBase {
 public:
  RecordingCreatedSystem(TestWorld& w, std::vector<SendContext> contexts)
      : SendEntityCreatedSystemBase(w.wrapped, "EntityCreated", w.jobs),
        world_(w),
        contexts_(std::move(contexts)) {}

  TestWorld& world_;
  std::vector<SendContext> contexts_;
  std::vector<Bytes8> sent;

 protected:
  using SendEntityCreatedSystemBase::OnUpdate;
  // The using-declaration above keeps the base's OnUpdate(context) visible; without it this
  // override would hide that overload and the call in the loop would not compile.
  void OnUpdate() override {
    for (const auto& c : contexts_) OnUpdate(c);
  }
  // With a scope entity, the filter picks the new entities inside that scope. Without one it takes
  // those in no scope, leaving out area scope entities but not player ones, so a new player entity
  // is announced globally.
  std::optional<QueryFilter> SetupFilter(QueryFilter filter, const SendContext& context) override {
    filter.WithTag<LocallyCreatedEntityTag>();
    if (context.ScopeEntity) return filter.WhereIndexed<InScopeComponent>(*context.ScopeEntity);
    return filter.WithoutComponent<InScopeComponent>().WithoutComponent<AreaScopeComponent>();
  }
  void CreatePacketHeader(ByteWriter& writer, const SendContext& context) override {
    replication::WriteEntityMessageHeader(
        writer, RelayMessageCode::EcsCreateEntity,
        context.ScopeEntity ? world_.IdOf(*context.ScopeEntity) : replication::kGlobalScope);
  }
  void Send(ByteWriter& writer, const SendContext&) override { sent.push_back(Bytes(writer)); }
};

TEST(SendEntityCreatedTest, AnnouncesEachNewEntityOnceInItsScope) {
  TestWorld w;
  Entity area = w.MakeArea(4);
  Entity player = w.MakePlayer(2);
  auto& sync = w.store.RootSystemGroup().Add(
      std::make_unique<platform::ecs::SystemGroup>(w.wrapped, "Sync"));
  auto& system = sync.Add(std::make_unique<RecordingCreatedSystem>(
      w,
      std::vector<SendContext>{SendContext::Global(), SendContext::FromPlayer(PlayerId(2), player),
                               SendContext::FromArea(AreaId(4), area)}));
  Entity monster = w.Make(w.game.monster, area);

  w.store.RootSystemGroup().Update({16, 16});
  // Global: the player scope entity; the area: the monster; the player scope: nothing.
  ASSERT_EQ(system.sent.size(), 2u);
  // 20 bytes: code 0xF8, six zero bytes for the global scope, count 1, then the 9 bytes of
  // metadata: id [Server, 2] because the player was made second, archetype 1, owner 0.
  const Bytes8 globalPrefix{0xF8, 0,    0,    0,    0, 0, 0, 0x01, 0,    0,
                            0,    0x00, 0x00, 0x02, 0, 0, 0, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes8(system.sent[0].begin(), system.sent[0].begin() + 20), globalPrefix);
  // Then the PlayerScopeComponent section: number 0, one record.
  EXPECT_EQ(Bytes8(system.sent[0].begin() + 20, system.sent[0].begin() + 25),
            (Bytes8{0x00, 0x01, 0, 0, 0}));
  // Byte 0 is the code, bytes 1 and 2 the scope's player, and its index starts at byte 3.
  EXPECT_EQ(system.sent[1][1], 0x00);
  EXPECT_EQ(system.sent[1][3], 0x01);  // scope NetId[Server, 1]: the area
  EXPECT_FALSE(w.wrapped.Has<LocallyCreatedEntityTag>(monster));
  EXPECT_TRUE(
      w.wrapped.Has<LocallyCreatedEntityTag>(area));  // no context selects area scope entities

  // The receiving side builds the same entity from the message.
  TestWorld peer;
  // The area must exist in the peer under the same NetworkId before the message is read, since the
  // new monster's scope is looked up by that id.
  Entity peerArea =
      peer.manager.CreateRemoteNetworkedEntity(w.wrapped.Read<MetadataComponent>(area));
  auto created = ReadEntityMessage(peer, system.sent[1]);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(peer.wrapped.Read<InScopeComponent>(created[0]).scope, peerArea);
  EXPECT_EQ(peer.wrapped.Read<HpComponent>(created[0]).maxHp, 100);

  // The first update took the tag off the monster and the player, so a second one finds nothing to
  // announce.
  system.sent.clear();
  w.store.RootSystemGroup().Update({16, 32});
  EXPECT_TRUE(system.sent.empty());
}

TEST(QueryCacheTest, OneQueryPerScopeReleasedWithItsScope) {
  TestWorld w;
  Entity area = w.MakeArea(1);
  Entity other = w.MakeArea(2);
  int built = 0;
  ScopeQueryCache cache(w.wrapped, [&](const SendContext& c) {
    ++built;
    QueryFilter f;
    if (c.ScopeEntity) f.WhereIndexed<InScopeComponent>(*c.ScopeEntity);
    return platform::ecs::Query::Over<MetadataComponent>(w.wrapped, f);
  });
  auto& q1 = cache.GetQuery(SendContext::FromArea(AreaId(1), area));
  // Same scope entity, other kind of context: the cache goes by the entity, so both calls share
  // one query.
  auto& q2 = cache.GetQuery(SendContext::FromPlayer(PlayerId(1), area));
  EXPECT_EQ(&q1, &q2);
  EXPECT_FALSE(cache.HasGlobal());
  auto& g1 = cache.GetQuery(SendContext::Global());
  auto& g2 = cache.GetQuery(SendContext::Global());
  EXPECT_EQ(&g1, &g2);
  cache.GetQuery(SendContext::FromArea(AreaId(2), other));
  // Three builds: area, global and other. Size leaves the global query out, hence 2.
  EXPECT_EQ(built, 3);
  EXPECT_EQ(cache.Size(), 2u);

  w.Make(w.game.monster, area);
  EXPECT_EQ(q1.Count(), 1u);  // live
  // Deleting the scope drops its cache entry, so q1 must not be used from here on. The query for
  // `other` survives and is not built again.
  w.manager.DeleteEntitiesInScope(area);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.GetQuery(SendContext::FromArea(AreaId(2), other)).Count(), 0u);
  EXPECT_EQ(built, 3);
}

}  // namespace
