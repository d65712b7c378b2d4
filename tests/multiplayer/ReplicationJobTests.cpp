/*
 * Feeds hand-built bytes to the jobs that write and apply component data and checks which records
 * may change the world. A snapshot is a series of sections, each with a component number, a 32-bit
 * count and that many records of NetworkId plus the full component. A delta names one component
 * and then lists NetworkId, change mask and the changed fields until the bytes end. Records carry
 * no length, so a refused one has to be parsed to its end before the next can be found, and an
 * unknown component number ends the reading.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ReplicationHelpers.h"
#include "platform/logging/CaptureSink.h"

using namespace mp_test;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::logging::ScopedCapture;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

class JobTest : public ::testing::Test {
 protected:
  TestWorld w;

  // Creates an entity as if a peer had announced it. Creator and sequence form its NetworkId,
  // while the owner is a separate value, and it is the owner that decides whose deltas are
  // accepted.
  Entity Remote(std::uint16_t creator, std::int32_t sequence, ArchetypeId archetype,
                std::uint16_t owner, std::optional<Entity> scope = std::nullopt) {
    return w.manager.CreateRemoteNetworkedEntity(
        MetadataComponent::Make(NetworkId(PlayerId(creator), sequence), archetype, PlayerId(owner)),
        scope);
  }
  static Bytes8 HpDelta(std::initializer_list<std::pair<NetworkId, std::uint8_t>> levels) {
    ByteWriter out;
    out.WriteU8(2);
    for (auto [id, level] : levels) {
      id.Write(out);
      // Mask 4 is the bit of level, so one byte follows; the two floats in front of it in a full
      // record are left out. Each record here is 8 bytes: 6 for the NetworkId, then mask and
      // level.
      out.WriteU8(4);
      out.WriteU8(level);
    }
    return Bytes(out);
  }
};

TEST_F(JobTest, WriteSnapshotSectionsAndTheScopeEntityFirst) {
  Entity area = w.MakeArea(3);
  ByteWriter out;
  auto nothing =
      platform::ecs::QueryFilter().WithTag<ScopeEntityTag>().WithoutTag<ScopeEntityTag>();
  // The filter demands a tag and its absence, so it matches nothing although an area exists. A
  // component without matches gets no section at all, not even a header with count 0.
  w.jobs.WriteSnapshot(w.wrapped, &nothing, out, std::nullopt);
  EXPECT_EQ(out.Length(), 0u);

  Entity inside = w.Make(w.game.monster, area);
  AreaScopeComponent extra;
  extra.AreaId_SetFromGame(AreaId(9));
  // Gives the monster the same component as the area entity, so both land in one section and their
  // order becomes visible.
  w.wrapped.AddOrReplace(inside, extra);
  auto filter = InScope(area);
  w.jobs.WriteSnapshot(w.wrapped, &filter, out, area);
  ByteReader r(out.Data());
  EXPECT_EQ(r.ReadU8(), 1);  // AreaScopeComponent first: lower number
  EXPECT_EQ(r.ReadI32(), 2);
  EXPECT_EQ(NetworkId::Read(r), w.IdOf(area));
  EXPECT_EQ(AreaId::Read(r), AreaId(3));
  // Passes over the component's second 16-bit field, which follows the AreaId.
  r.Skip(2);
  EXPECT_EQ(NetworkId::Read(r), w.IdOf(inside));
  EXPECT_EQ(AreaId::Read(r), AreaId(9));
  r.Skip(2);
  EXPECT_EQ(r.ReadU8(), 2);  // then HpComponent of the one monster
  EXPECT_EQ(r.ReadI32(), 1);
}

TEST_F(JobTest, DeltaRecordsApplyOnlyFromTheOwner) {
  Entity mine = Remote(3, 1, w.game.monster, 3);
  Entity theirs = Remote(4, 1, w.game.monster, 4);
  // Cleared so that any bit found after ApplyDelta comes from the delta itself.
  w.wrapped.Get<HpComponent>(mine).dirtyMask = 0;
  w.wrapped.Get<HpComponent>(theirs).dirtyMask = 0;
  auto bytes = HpDelta({{NetworkId(PlayerId(9), 9), 1},
                        {NetworkId(PlayerId(4), 1), 2},
                        {NetworkId(PlayerId(3), 1), 3}});
  ByteReader r(bytes);
  // The second argument is the sender. Of the three records, the first names an unknown entity,
  // the second one owned by player 4, and the third applies.
  w.jobs.ApplyDelta(r, PlayerId(3));
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(w.wrapped.Read<HpComponent>(theirs).level, 0);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(theirs).dirtyMask, 0);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(mine).level, 3);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(mine).dirtyMask, 4);  // left for the delta system to relay
}

TEST_F(JobTest, UnknownComponentNumbersStopReading) {
  ScopedCapture capture;
  const Bytes8 delta{200, 1, 2, 3};
  ByteReader r(delta);
  // Without a reader the size of the records is unknown, so the rest is dropped with a log entry
  // instead of an exception.
  w.jobs.ApplyDelta(r, PlayerId(1));
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{"No reader job registered for component ID: 200"}));

  Entity e = Remote(0, 5, w.game.monster, 0);
  int after = 0;
  w.jobs.SetAfterSnapshot([&] { ++after; });
  ByteWriter body;
  body.WriteU8(2);
  body.WriteI32(1);
  NetworkId(PlayerId(0), 5).Write(body);
  body.WriteF32(50);
  body.WriteF32(60);
  body.WriteU8(7);
  // The valid HpComponent section before this number stays applied; the three bytes after it are
  // abandoned.
  body.WriteU8(99);
  body.WriteBytes(Bytes8{1, 2, 3});
  capture->Clear();
  ByteReader s(body.Data());
  w.jobs.ApplySnapshot(s);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(e).level, 7);
  // A snapshot record sets all three fields and marks each as changed: 1 + 2 + 4.
  EXPECT_EQ(w.wrapped.Read<HpComponent>(e).dirtyMask, 7);
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{"No snapshot reader job registered for component ID: 99"}));
  EXPECT_EQ(after, 1);
  ByteReader empty;
  w.jobs.ApplySnapshot(empty);
  // The callback runs once per ApplySnapshot call, after an early stop and for an empty body
  // alike.
  EXPECT_EQ(after, 2);
}

TEST_F(JobTest, SnapshotCountsAreMalformedInputNotSizes) {
  Entity e = Remote(0, 5, w.game.monster, 0);
  // 2 has to come last, since its first record changes the entity and the other counts expect
  // level 0. One full record is 15 bytes, yet 2 passes the first check, so that check uses a
  // smaller size per record; the six NetworkId bytes alone would admit 2 (12) and refuse 3 (18).
  for (std::int32_t count : {-1, 3, 0x7FFFFFFF, 2}) {
    ByteWriter body;
    body.WriteU8(2);
    body.WriteI32(count);
    NetworkId(PlayerId(0), 5).Write(body);
    body.WriteF32(50);
    body.WriteF32(60);
    body.WriteU8(7);
    ByteReader r(body.Data());
    EXPECT_THROW(w.jobs.ApplySnapshot(r), platform::io::ReadError) << count;
    // Refused before any record is read, except a count that fits the bytes
    // (2): its first record applies and the missing second is a read error.
    EXPECT_EQ(w.wrapped.Read<HpComponent>(e).level, count == 2 ? 7 : 0);
  }
}

// A client's entity-created body may only fill in the entities that message
// created, and only components their archetypes carry. Before the fix it could
// overwrite other players' entities and add components such as
// AreaScopeComponent to any entity.
TEST_F(JobTest, ClientSnapshotBodyIsConfinedToItsOwnEntities) {
  Entity other = Remote(4, 1, w.game.monster, 4);
  // A recognisable value, so that an overwrite by the foreign record with level 1 below would
  // show.
  w.wrapped.Get<HpComponent>(other).Level_SetFromGame(40);
  Entity created = Remote(3, 1, w.game.monster, 3);

  ByteWriter body;
  body.WriteU8(1);  // AreaScopeComponent for the new monster: not in its archetype
  body.WriteI32(1);
  NetworkId(PlayerId(3), 1).Write(body);
  body.WriteU16(77);
  body.WriteU16(3);
  body.WriteU8(2);  // HpComponent for both
  body.WriteI32(2);
  NetworkId(PlayerId(4), 1).Write(body);
  body.WriteF32(1);
  body.WriteF32(1);
  body.WriteU8(1);
  NetworkId(PlayerId(3), 1).Write(body);
  body.WriteF32(5);
  body.WriteF32(6);
  body.WriteU8(8);

  ScopedCapture capture;
  ByteReader r(body.Data());
  const Entity createdList[] = {created};
  // The list names the entities this body may fill in; other is known to the world but missing
  // from the list.
  w.jobs.ApplySnapshot(r, createdList);
  // Both refused records were still read in full. Otherwise the accepted record for the created
  // monster, which comes last, would start at the wrong byte.
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(w.wrapped.Has<AreaScopeComponent>(created));
  EXPECT_TRUE(w.wrapped.Lookup<AreaScopeComponent>(AreaId(77)).empty());
  EXPECT_EQ(w.wrapped.Read<HpComponent>(other).level, 40);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(created).level, 8);
  // One refusal is the AreaScopeComponent of the created monster and the other the HpComponent of
  // the foreign one; both use the same template.
  EXPECT_EQ(capture
                ->WithTemplate("Snapshot record of {ComponentType} for {NetId} refused: not an "
                               "entity of this message")
                .size(),
            2u);
}

// A delta for an entity that lacks the component used to be an unchecked
// fetch; now the record is skipped by its mask, logged, and the next applies.
TEST_F(JobTest, DeltaForAMissingComponentIsSkippedAndLogged) {
  Entity forced = Remote(3, 1, w.game.forced, 3);
  Entity monster = Remote(3, 2, w.game.monster, 3);
  auto bytes = HpDelta({{NetworkId(PlayerId(3), 1), 5}, {NetworkId(PlayerId(3), 2), 6}});
  ScopedCapture capture;
  ByteReader r(bytes);
  // Player 3 owns both entities, so the first record is not dropped for its sender but for the
  // missing component.
  w.jobs.ApplyDelta(r, PlayerId(3));
  EXPECT_FALSE(w.wrapped.Has<HpComponent>(forced));
  EXPECT_EQ(w.wrapped.Read<HpComponent>(monster).level, 6);
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{"Delta of HpComponent for NetId[PlayerId[3], 1] skipped: the "
                                      "entity has no such component"}));
}

TEST_F(JobTest, ForceSetTypesAreReplacedWhole) {
  Entity e = Remote(3, 1, w.game.forced, 3);
  w.wrapped.Get<ForcedComponent>(e) = ForcedComponent{4, 5, 0, 0};
  const Bytes8 delta{5, 3, 0, 1, 0, 0, 0, 0x02, 9};
  ByteReader r(delta);
  w.jobs.ApplyDelta(r, PlayerId(3));
  // Mask 2 carries the second field alone, but the first falls from 4 to 0, because the component
  // is rebuilt from its defaults instead of being merged. The third value is the received mask.
  EXPECT_EQ(w.wrapped.Read<ForcedComponent>(e), (ForcedComponent{0, 9, 2, 0}));
}

}  // namespace
