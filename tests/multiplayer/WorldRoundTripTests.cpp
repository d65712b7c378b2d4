/*
 * Copies the state of one world into another through snapshots, then through deltas, and expects
 * both to hold the same replicated state each time. Dump turns a world into bytes that do not
 * depend on local entity handles, which makes the comparison a plain equality. Between the two
 * phases ClearMasks stands in for the sending of what was already marked, and SendDeltas then
 * carries the new changes, one message per component type and owner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ReplicationHelpers.h"

using namespace mp_test;
using platform::io::ByteReader;
using platform::io::ByteWriter;

namespace {

// Every networked entity, by NetworkId: metadata, the NetworkId of its scope,
// its tags of interest, then the snapshot form of each networked component it
// carries. Two worlds with equal dumps hold the same replicated state.
std::vector<std::uint8_t> Dump(TestWorld& w) {
  std::vector<Entity> all;
  platform::ecs::Query::Over<MetadataComponent>(w.wrapped).ForEachEntity(
      [&](Entity e) { all.push_back(e); });
  // Iteration order may differ between worlds, so the entities are put in NetworkId order, which
  // is the same on both sides.
  std::sort(all.begin(), all.end(), [&](Entity a, Entity b) { return w.IdOf(a) < w.IdOf(b); });
  ByteWriter out;
  const auto& schema = w.wrapped.GetSchema();
  for (Entity e : all) {
    w.wrapped.Read<MetadataComponent>(e).Write(out);
    // The scope is written as a NetworkId because the Entity stored in the component is a local
    // handle.
    if (auto* scope = w.wrapped.TryGet<InScopeComponent>(e)) w.IdOf(scope->scope).Write(out);
    out.WriteBool(w.wrapped.Has<ScopeEntityTag>(e));
    out.WriteBool(w.wrapped.Has<DisallowOwnershipTransferTag>(e));
    for (const auto& entry : w.netRegistry.Replays()) {
      const auto type = entry.typeIn(schema);
      if (!w.wrapped.HasRaw(e, type)) continue;
      // The component number goes before its fields, so a component missing on one side shows up
      // as a difference. Dirty masks are not part of the snapshot form and may differ.
      out.WriteU8(w.netRegistry.IdOf(entry.type)->Value());
      entry.net->serialize(w.wrapped.ReadRaw(e, type), out);
    }
  }
  return Bytes(out);
}

template <class T>
void ClearMasks(TestWorld& w) {
  // `template` is required before ForEach because the query's type depends on T.
  platform::ecs::Query::Over<T>(w.wrapped).template ForEach<T>(
      [](Entity, T& c) { c.dirtyMask = 0; });
}

template <class T>
void SendDeltas(TestWorld& from, TestWorld& to, std::initializer_list<std::uint16_t> owners) {
  ByteWriter out;
  for (auto owner : owners) {
    // False means this owner has nothing marked in T, so there is no message to apply.
    if (!WriteDeltaMessage<T>(from, out, PlayerId(owner))) continue;
    ByteReader r(out.Data());
    r.ReadU8();
    to.jobs.ApplyDelta(r, PlayerId(owner));
    // Leftover bytes would mean that writer and reader disagree on the length of a record.
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(WorldRoundTripTest, SnapshotsThenDeltasMakeBEqualA) {
  TestWorld a;
  TestWorld b;
  Entity area1 = a.MakeArea(1);
  Entity area2 = a.MakeArea(2);
  Entity p5 = a.MakePlayer(5);
  Entity p6 = a.MakePlayer(6);
  a.wrapped.Get<AreaScopeComponent>(area1).MasterClient_SetFromGame(PlayerId(5));
  Entity m1 = a.Make(a.game.monster, area1);
  Entity m2 = a.Make(a.game.monster, area1, 5);
  Entity hero = a.Make(a.game.hero, p5, 5);
  Entity loose = a.Make(a.game.monster);
  Entity forced = a.Make(a.game.forced, std::nullopt, 6);
  a.Make(a.game.monster, area2, 6);
  a.wrapped.Get<NicknameComponent>(m1).Nickname_SetFromGame("Grunt \xC3\xA9");
  a.wrapped.Get<HpComponent>(m2).Hp_SetFromGame(42.5f);
  // No bit is set here, and none is needed: a snapshot writes all fields whatever the mask says.
  a.wrapped.Get<TransformComponent>(hero).position = {1, 2, 3};
  // Field 16 is the last of 17 and field 8 the last of 9, so the highest mask bits are in use.
  a.wrapped.Get<Wide17>(hero).Set(16, 200);
  a.wrapped.Get<Wide9>(hero).Set(8, 9);
  a.wrapped.Get<NicknameComponent>(loose).Nickname_SetFromGame("Loner");
  a.wrapped.Get<ForcedComponent>(forced) = ForcedComponent{1, 2, 0, 0};

  ByteWriter msg;
  // The unscoped message goes first because it creates the player scope entities, which must exist
  // in b before the hero's message names p5 as its scope. That is also why the players' own
  // messages pass false below, while the areas arrive with theirs and pass true.
  WriteEntityMessage(a, msg, RelayMessageCode::EcsSnapshot, std::nullopt, Unscoped(), false);
  ReadEntityMessage(b, msg.Data());
  for (Entity area : {area1, area2}) {
    WriteEntityMessage(a, msg, RelayMessageCode::EcsSnapshot, area, InScope(area), true);
    ReadEntityMessage(b, msg.Data());
  }
  for (Entity player : {p5, p6}) {
    WriteEntityMessage(a, msg, RelayMessageCode::EcsSnapshot, player, InScope(player), false);
    ReadEntityMessage(b, msg.Data());
  }
  EXPECT_EQ(b.wrapped.Count(), a.wrapped.Count());
  EXPECT_EQ(Dump(b), Dump(a));

  // Deltas: the masks A's snapshot left are taken as sent; then change fields.
  ClearMasks<AreaScopeComponent>(a);
  // Left uncleared, the monsters' maxHp bit from the archetype would travel along with the real
  // changes.
  ClearMasks<HpComponent>(a);
  ClearMasks<NicknameComponent>(a);
  ClearMasks<TransformComponent>(a);
  ClearMasks<Wide9>(a);
  ClearMasks<Wide17>(a);
  ClearMasks<ForcedComponent>(a);
  a.wrapped.Get<AreaScopeComponent>(area1).MasterClient_SetFromGame(PlayerId(6));
  a.wrapped.Get<HpComponent>(m2).Level_SetFromGame(12);
  a.wrapped.Get<HpComponent>(m1).Hp_SetFromGame(99);
  a.wrapped.Get<NicknameComponent>(loose).Nickname_SetFromGame("Renamed");
  a.wrapped.Get<TransformComponent>(hero).rotation = {0, 90, 0};
  // rotation was assigned directly, so its bit has to be set by hand or no delta would carry it.
  a.wrapped.Get<TransformComponent>(hero).dirtyMask |= 2;
  a.wrapped.Get<Wide17>(hero).Set(0, 1);
  auto& f = a.wrapped.Get<ForcedComponent>(forced);
  f.b = 7;
  f.dirtyMask = 3;  // a force-set type sends every field it keeps
  SendDeltas<AreaScopeComponent>(a, b, {0});
  // Two owners because m1 belongs to the server and m2 to player 5; each needs a message of its
  // own.
  SendDeltas<HpComponent>(a, b, {0, 5});
  SendDeltas<NicknameComponent>(a, b, {0});
  SendDeltas<TransformComponent>(a, b, {5});
  SendDeltas<Wide17>(a, b, {5});
  SendDeltas<ForcedComponent>(a, b, {6});
  EXPECT_EQ(Dump(b), Dump(a));

  Entity heroB;
  ASSERT_TRUE(b.manager.TryGetEntityByNetworkId(a.IdOf(hero), heroB));
  EXPECT_EQ(b.wrapped.Read<TransformComponent>(heroB).rotation, (Vector3{0, 90, 0}));
  // b acts as the server, so player 5's hero is not its own and the applied change keeps its bit,
  // unlike Server-owned entities, whose mask is cleared on apply.
  EXPECT_NE(b.wrapped.Read<Wide17>(heroB).dirtyMask, 0u);  // another owner's change stays marked
}

}  // namespace
