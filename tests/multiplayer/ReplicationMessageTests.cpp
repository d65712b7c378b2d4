/*
 * Pins the byte layout of the replication messages and how their readers treat empty, short and
 * overlong input. Writers fill a ByteWriter whose content is compared with literal bytes, and
 * readers are given literal bytes in turn, so both directions are held to one format. The first
 * two tests call the message functions alone; the fixture's tests apply messages to whole worlds.
 * Numbers are little-endian and a NetworkId takes six bytes, two for the player and four for the
 * index. The leading message code has to be read off before ReadDeleteEntity, ReadChangeOwnership
 * or ApplyDelta gets the reader.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ReplicationHelpers.h"
#include "platform/logging/CaptureSink.h"

using namespace mp_test;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::io::ReadError;
using Bytes8 = std::vector<std::uint8_t>;

namespace {

TEST(ReplicationMessageTest, DeleteAndOwnershipMessages) {
  ByteWriter w;
  replication::WriteDeleteEntity(w, NetworkId(PlayerId(1), 5));
  EXPECT_EQ(Bytes(w), (Bytes8{0xF7, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}));
  // Two bytes follow the seven of the message. The reader must stop right after the id and leave
  // them unread.
  const Bytes8 clientDelete{0xF7, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  ByteReader r(clientDelete);
  r.ReadU8();
  EXPECT_EQ(replication::ReadDeleteEntity(r), NetworkId(PlayerId(2), 9));
  EXPECT_EQ(r.Remaining(), 2u);

  const NetworkId ids[] = {NetworkId(PlayerId(0), 1), NetworkId(PlayerId(3), 2),
                           NetworkId(PlayerId(4), -1)};
  w.Reset();
  replication::WriteChangeOwnership(w, PlayerId(6), ids);
  // No count is sent: 1 byte of code, 2 of owner and 3 ids of 6 bytes make 21, and the reader gets
  // its count back from the length, 18 / 6 = 3. An empty list is therefore just the 3 leading
  // bytes.
  EXPECT_EQ(w.Length(), 21u);
  ByteReader o(w.Data());
  o.ReadU8();
  auto m = replication::ReadChangeOwnership(o);
  EXPECT_EQ(m.owner, PlayerId(6));
  ASSERT_EQ(m.count, 3u);
  EXPECT_EQ(m.At(2), NetworkId(PlayerId(4), -1));
  w.Reset();
  replication::WriteChangeOwnership(w, PlayerId(6), {});
  EXPECT_EQ(w.Length(), 3u);
}

// Each full case is six bytes of scope id, a signed 32-bit count, then metadata records of 9
// bytes. The count has to be weighed against the bytes that remain, so that a negative or huge one
// ends in ReadError before anything relies on it.
TEST(ReplicationMessageTest, CountsAreCheckedBeforeUse) {
  struct Case {
    Bytes8 bytes;
    bool ok;
  };
  const std::vector<Case> cases{
      {{0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}, true},   // count 0
      {{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // -1
      {{0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80}, false},  // int32 minimum
      {{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, false},  // 2^31-1, nothing follows
      {{0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, false},  // 8 of 9 bytes
      {{0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {{0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    if (c.ok) {
      EXPECT_NO_THROW(replication::ReadEntityMessageHeader(r));
    } else {
      EXPECT_THROW(replication::ReadEntityMessageHeader(r), ReadError);
    }
  }
}

// Two worlds built afresh for each test from the same registrations, so component numbers and
// archetype ids agree between them.
class ReplicationWorldTest : public ::testing::Test {
 protected:
  TestWorld a;
  TestWorld b;
};

TEST_F(ReplicationWorldTest, AreaScopeDeltaGoldenBytes) {
  auto meta = MetadataComponent::Make(NetworkId(PlayerId::Server, 7), a.areaArchetype.ArchetypeId(),
                                      PlayerId::Server);
  Entity area = a.manager.CreateRemoteNetworkedEntity(meta);
  a.wrapped.Get<AreaScopeComponent>(area).MasterClient_SetFromGame(PlayerId(3));
  ByteWriter w;
  ASSERT_TRUE(WriteDeltaMessage<AreaScopeComponent>(a, w, PlayerId::Server));
  // Code 0xFA, component number 1, id [Server, 7], then the delta: mask 2 for masterClient and its
  // value 3. areaId was never set, so it is absent.
  const Bytes8 golden{0xFA, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00};
  EXPECT_EQ(Bytes(w), golden);

  Entity copy = b.manager.CreateRemoteNetworkedEntity(meta);
  ByteReader r(golden);
  r.ReadU8();
  b.jobs.ApplyDelta(r, PlayerId::Server);
  EXPECT_EQ(b.wrapped.Read<AreaScopeComponent>(copy).masterClient, PlayerId(3));
  EXPECT_EQ(b.wrapped.Read<AreaScopeComponent>(copy).dirtyMask, 0);  // owned locally: cleared
}

TEST_F(ReplicationWorldTest, DeltaMessageEdges) {
  auto meta = MetadataComponent::Make(NetworkId(PlayerId(2), 1), b.game.monster, PlayerId(2));
  Entity e = b.manager.CreateRemoteNetworkedEntity(meta);
  // There is no code byte here, since ApplyDelta starts at the component number; 2 is HpComponent.
  const Bytes8 empty{0x02};
  ByteReader r0(empty);
  b.jobs.ApplyDelta(r0, PlayerId(2));
  EXPECT_EQ(b.wrapped.Read<HpComponent>(e).dirtyMask, 1 << 1);  // only the archetype's own mark

  // One record (mask 4: level 9), then 5 stray bytes.
  const Bytes8 tail{0x02, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x04, 0x09, 0xDE, 0xAD, 0xBE, 0xEF, 0x00};
  ByteReader r1(tail);
  // Five bytes cannot hold a six-byte NetworkId, so reading ends after the first record without an
  // error.
  b.jobs.ApplyDelta(r1, PlayerId(2));
  EXPECT_EQ(b.wrapped.Read<HpComponent>(e).level, 9);
  EXPECT_EQ(r1.Remaining(), 5u);

  // Mask 1 promises a four-byte hp, but a single byte is left.
  const Bytes8 cut{0x02, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
  ByteReader r2(cut);
  EXPECT_THROW(b.jobs.ApplyDelta(r2, PlayerId(2)), ReadError);
}

TEST_F(ReplicationWorldTest, EmptyAreaAndPlayerSnapshotsGoldenBytes) {
  Entity area = a.MakeArea(0x0102);
  ByteWriter w;
  // The last argument decides whether the scope entity itself is part of the message: true gives n
  // = 1 here, false gives n = 0 for the player below.
  WriteEntityMessage(a, w, RelayMessageCode::EcsSnapshot, area, InScope(area), true);
  const Bytes8 golden{
      0xF9, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // code, scope NetId[Server, 1]
      0x01, 0x00, 0x00, 0x00,                                // n = 1: the scope entity
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // its metadata: archetype 0, owner 0
      0x01, 0x01, 0x00, 0x00, 0x00,                          // AreaScopeComponent section, 1 record
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00,
  };
  EXPECT_EQ(Bytes(w), golden);

  Entity player = a.MakePlayer(5);
  // The player is the second entity made, hence index 2. w needs no Reset first, because
  // WriteEntityMessage starts the message over.
  WriteEntityMessage(a, w, RelayMessageCode::EcsSnapshot, player, InScope(player), false);
  EXPECT_EQ(Bytes(w), (Bytes8{0xF9, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // The client side of the area snapshot: the scope entity is created unscoped.
  auto created = ReadEntityMessage(b, golden);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(b.wrapped.Read<AreaScopeComponent>(created[0]).areaId, AreaId(0x0102));
  EXPECT_FALSE(b.wrapped.Has<InScopeComponent>(created[0]));
}

}  // namespace
