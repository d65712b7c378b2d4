/*
 * Pins how the game components encode, decode and track changes. Golden tests compare the exact
 * bytes of snapshots and deltas, setter tests check which bits of dirtyMask and apiMask a change
 * marks, and read tests check what decoding does to values and masks. The skip tests then hold
 * SkipDelta to the same length as ReadDelta. Most tests build a component through its setters, but
 * some assign a field or mask directly to reach a state that a setter would not produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Bytes.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/PlayerComponent.h"
#include "talvor/common/PvpStateComponent.h"
#include "talvor/common/RoomComponent.h"

namespace talvor {
namespace {

using multiplayer::PlayerId;
using multiplayer::Vector3;
using platform::io::ByteReader;
using platform::io::ByteWriter;
using test::Written;
using Bytes = std::vector<std::uint8_t>;

// Decodes into a value-initialised component, so the mask afterwards shows which fields the read
// itself marked. Bytes left over fail the test, which catches a snapshot longer than the fields
// read.
template <class T>
T ReadSnapshot(const Bytes& bytes) {
  T c{};
  ByteReader reader(bytes.data(), bytes.size());
  c.Deserialize(reader);
  EXPECT_EQ(reader.Remaining(), 0u);
  return c;
}

TEST(ComponentShapeTest, MaskWidthsFollowFieldCounts) {
  // The mask has one bit per field and takes the smallest of these widths that fits: 22 fields
  // need 4 bytes, 10 need 2, and up to 8 fit in one.
  static_assert(sizeof(MainCharacterComponent::Mask) == 4);
  static_assert(sizeof(RoomComponent::Mask) == 2);
  static_assert(sizeof(HpComponent::Mask) == 1);
  static_assert(MainCharacterComponent::kFieldCount == 22);
  static_assert(RoomComponent::kFieldCount == 10);
  EXPECT_EQ(HpComponent::FieldDescriptor<HpComponent::kHpMultiplier>().Index, 3);
  // The descriptors by field name are the same ones.
  EXPECT_EQ(&HpComponent::Fields::HpMultiplier,
            &HpComponent::FieldDescriptor<HpComponent::kHpMultiplier>());
  // Indexes start at 0, so the last of 22 fields is 21 and the last of 10 is 9.
  EXPECT_EQ(MainCharacterComponent::Fields::Equipment.Index, 21);
  EXPECT_EQ(RoomComponent::Fields::AntiStallEnabled.Index, 9);
}

TEST(ComponentGoldenTest, HpSnapshotAndDelta) {
  HpComponent hp;
  hp.Hp_SetFromGame(100.0f);
  hp.IsDead_SetFromGame(true);
  const Bytes snapshot = Written([&](ByteWriter& w) { hp.Serialize(w); });
  // 100.0f is 0x42C80000, sent low byte first. The flag is a single byte at offset 8, between
  // four-byte fields, so the snapshot is 13 bytes with no padding.
  EXPECT_EQ(snapshot, (Bytes{0x00, 0x00, 0xC8, 0x42, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}));

  HpComponent dead;
  dead.IsDead_SetFromGame(true);
  // Mask 0x04 is bit 2, IsDead, followed by that one field.
  EXPECT_EQ(Written([&](ByteWriter& w) { dead.WriteDelta(w); }), (Bytes{0x04, 0x01}));
  HpComponent alive;
  // The bit is set directly to send a false: a delta writes whatever a flagged field holds, even
  // its default.
  alive.dirtyMask = 0x04;
  EXPECT_EQ(Written([&](ByteWriter& w) { alive.WriteDelta(w); }), (Bytes{0x04, 0x00}));
  // With nothing dirty the mask byte is still written, so a reader can find the next record.
  EXPECT_EQ(Written([&](ByteWriter& w) { HpComponent{}.WriteDelta(w); }), (Bytes{0x00}));
}

TEST(ComponentGoldenTest, MainCharacterDeltaAlwaysHasFourMaskBytes) {
  MainCharacterComponent c;
  c.InJump_SetFromGame(true);
  // InJump is bit 10, so the mask 0x00000400 goes out as 00 04 00 00, ahead of the one-byte value.
  EXPECT_EQ(Written([&](ByteWriter& w) { c.WriteDelta(w); }), (Bytes{0x00, 0x04, 0x00, 0x00, 1}));
  MainCharacterComponent p;
  p.PlayerId_SetFromGame(PlayerId(5));
  EXPECT_EQ(Written([&](ByteWriter& w) { p.WriteDelta(w); }), (Bytes{0x01, 0, 0, 0, 0x05, 0x00}));
}

TEST(ComponentGoldenTest, RoomSnapshotAndDeltas) {
  const Bytes zero = Written([&](ByteWriter& w) { RoomComponent{}.Serialize(w); });
  EXPECT_EQ(zero, Bytes(19, 0));
  // Zeros read onto a zeroed room change nothing, so no bit is marked.
  EXPECT_EQ(ReadSnapshot<RoomComponent>(zero).dirtyMask, 0);

  RoomComponent cheats;
  cheats.CheatsAllowed_SetFromGame(true);
  // Bit 7 is the last in the low mask byte and bit 8, used by the chat flag below, the first in
  // the high one. The pair fixes the byte order: 80 00 against 00 01.
  EXPECT_EQ(Written([&](ByteWriter& w) { cheats.WriteDelta(w); }), (Bytes{0x80, 0x00, 0x01}));
  RoomComponent chat;
  chat.ChatEnabled_SetFromGame(true);
  EXPECT_EQ(Written([&](ByteWriter& w) { chat.WriteDelta(w); }), (Bytes{0x00, 0x01, 0x01}));
}

TEST(ComponentGoldenTest, PlayerAndTamerNullStrings) {
  PlayerComponent player;
  player.TeamId_SetFromGame(2);
  EXPECT_EQ(Written([&](ByteWriter& w) { player.Serialize(w); }),
            (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));

  const Bytes tamer = Written([&](ByteWriter& w) { TamerComponent{}.Serialize(w); });
  // Three null strings take a two-byte zero each and the last field one byte, which makes 7.
  EXPECT_EQ(tamer, (Bytes{0, 0, 0, 0, 0, 0, 0}));
  const auto read = ReadSnapshot<TamerComponent>(tamer);
  // A null string comes back as an empty one, so null does not survive a snapshot.
  EXPECT_EQ(read.guid, std::optional<std::string>(""));
  EXPECT_EQ(read.dirtyMask, 0x07);  // null to empty is a change

  TamerComponent named;
  named.Guid_SetFromGame(std::string("ab"));
  // Two characters carry the prefix 3: the prefix is the length plus one, which leaves 0 free to
  // stand for null.
  EXPECT_EQ(Written([&](ByteWriter& w) { named.WriteDelta(w); }),
            (Bytes{0x01, 0x03, 0x00, 'a', 'b'}));
}

TEST(ComponentSetterTest, FloatAndVectorThresholds) {
  HpComponent hp;
  hp.hp = 100.0f;
  // A float change within 0.1 of the stored value is dropped. Both tries are measured against 100,
  // since a dropped value is not stored; 100.1f is just under 100.1 as a float, so it is dropped
  // too.
  hp.Hp_SetFromGame(100.05f);
  hp.Hp_SetFromGame(100.1f);
  EXPECT_EQ(hp.dirtyMask, 0);
  // NaN does not count as a change, so it cannot replace a good value through the setter.
  hp.Hp_SetFromGame(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(hp.dirtyMask, 0);
  hp.Hp_SetFromGame(100.2f);
  EXPECT_EQ(hp.hp, 100.2f);
  EXPECT_EQ(hp.dirtyMask, 0x01);

  TransformComponent t;
  // Each axis moves by 0.05, a distance of about 0.087, which is too small to count. The next call
  // moves 0.1 along one axis and is accepted.
  t.Position_SetFromGame(Vector3{0.05f, 0.05f, 0.05f});
  EXPECT_EQ(t.dirtyMask, 0);
  t.Position_SetFromGame(Vector3{0.1f, 0, 0});
  EXPECT_EQ(t.dirtyMask, 0x01);
  // Once a stored vector holds NaN, the setter no longer replaces it. The mask keeps just the
  // position bit from before.
  t.rotation = Vector3{std::nanf(""), 0, 0};
  t.Rotation_SetFromGame(Vector3{50, 50, 50});
  EXPECT_TRUE(std::isnan(t.rotation.x));
  EXPECT_EQ(t.dirtyMask, 0x01);
}

TEST(ComponentSetterTest, ApiSetterMarksBothMasksAndGameSetterKeepsApiBit) {
  TeamComponent team;
  team.TeamId_SetFromApi(3);
  EXPECT_EQ(team.dirtyMask, 1);
  EXPECT_EQ(team.apiMask, 1);
  EXPECT_TRUE(TeamComponent::FieldDescriptor<TeamComponent::kTeamId>().IsSetFromApi(team));
  // A later game write changes the value but leaves the API mark in place, so apiMask tells that
  // the API has set the field, not who wrote last.
  team.TeamId_SetFromGame(4);
  EXPECT_EQ(team.apiMask, 1);
  EXPECT_EQ(TeamComponent::FieldDescriptor<TeamComponent::kTeamId>().Getter(team), 4);
  // The descriptor's function pointers must reach the same field as the named setters.
  TeamComponent::FieldDescriptor<TeamComponent::kTeamId>().GameSetter(team, 9);
  EXPECT_EQ(team.teamId, 9);
}

TEST(ComponentReadTest, SnapshotRules) {
  HpComponent source;
  // Assigned directly, because the setter would drop 0.05 and the wire would not carry it.
  source.hp = 0.05f;
  source.isDead = false;
  const auto hp = ReadSnapshot<HpComponent>(Written([&](ByteWriter& w) { source.Serialize(w); }));
  EXPECT_EQ(hp.hp, 0.0f);  // within 0.1 of zero: dropped, as peers expect
  EXPECT_EQ(hp.dirtyMask, 0);

  const auto t = ReadSnapshot<TransformComponent>(Bytes(24, 0));
  // 24 bytes are two vectors. Both are marked although they hold zeros, unlike the float above, so
  // a snapshot read marks vectors even without a change.
  EXPECT_EQ(t.dirtyMask, 0x01 | 0x02);

  MainCharacterComponent sprint;
  sprint.moveSpeedLevel = MoveSpeedLevel::Sprint;
  const auto mc =
      ReadSnapshot<MainCharacterComponent>(Written([&](ByteWriter& w) { sprint.Serialize(w); }));
  EXPECT_EQ(mc.moveSpeedLevel, MoveSpeedLevel::Sprint);
  // The enum takes its new value but bit 3 stays clear: a snapshot stores enums without marking
  // them, while a delta does mark them, as the next test shows.
  EXPECT_EQ(mc.dirtyMask & (1u << 3), 0u);

  const auto pvp = ReadSnapshot<PvPComponent>(Bytes{1, 0, 0, 0, 2, 0});
  EXPECT_EQ(pvp.spectatorReason, SpectatorReason::Death);
  EXPECT_FALSE(pvp.isReadyForPvP);  // byte 2 is false
  EXPECT_EQ(pvp.dirtyMask, 0);
}

TEST(ComponentReadTest, EnumDeltaGoesThroughSetter) {
  // Mask 0x08 is bit 3, the move speed level, and its value 2 is sent as four bytes.
  const Bytes delta = {0x08, 0, 0, 0, 2, 0, 0, 0};
  MainCharacterComponent run = MainCharacterComponent::MakeDefault();
  ByteReader r1(delta.data(), delta.size());
  run.ReadDelta(r1);
  EXPECT_EQ(run.moveSpeedLevel, MoveSpeedLevel::Sprint);
  EXPECT_EQ(run.dirtyMask, 0x08u);
  // Starts at the value the delta brings, so the setter sees no change and leaves the mask clear.
  MainCharacterComponent already{};
  already.moveSpeedLevel = MoveSpeedLevel::Sprint;
  ByteReader r2(delta.data(), delta.size());
  already.ReadDelta(r2);
  EXPECT_EQ(already.dirtyMask, 0u);
}

TEST(ComponentReadTest, ShortDeltaThrowsAfterApplyingEarlierFields) {
  HpComponent hp;
  const Bytes delta = {0x05, 0x00, 0x00, 0x48, 0x43};  // Hp 200, IsDead missing
  ByteReader reader(delta.data(), delta.size());
  EXPECT_THROW(hp.ReadDelta(reader), platform::io::ReadError);
  // Fields are applied as they are read and nothing is rolled back, so a caller that catches the
  // error holds a partly updated component.
  EXPECT_EQ(hp.hp, 200.0f);
}

// Every delta record below must leave SkipDelta where ReadDelta stops.
template <class T>
void ExpectSkipMatchesRead(const T& source) {
  const Bytes bytes = Written([&](ByteWriter& w) {
    source.WriteDelta(w);
    w.WriteU8(0xEE);  // trailing byte of the next record
  });
  ByteReader read(bytes.data(), bytes.size());
  T target{};
  target.ReadDelta(read);
  ByteReader skip(bytes.data(), bytes.size());
  T::SkipDelta(skip);
  EXPECT_EQ(read.Position(), skip.Position()) << platform::ecs::ShortTypeName<T>();
  // Equal positions alone would not show that both stopped in the right place. One byte left means
  // that they stopped right before the extra byte.
  EXPECT_EQ(read.Remaining(), 1u);
}

TEST(ComponentSkipTest, SkipDeltaAgreesWithReadDelta) {
  MainCharacterComponent full = MainCharacterComponent::MakeDefault();
  full.characterNickname = "Hero";
  full.attributes = AttributesState({{1, 2.0f}, {4, 8.0f}});
  full.equipment = EquipmentState({1, 2, 3, 4, 5, 6, 7, 8});
  // 22 set bits, so all the fields are written.
  full.dirtyMask = 0x3FFFFF;
  ExpectSkipMatchesRead(full);
  MainCharacterComponent someBits = full;
  // A sparse mask makes the skip pass over absent fields. Bit 8 is the nickname, whose length
  // depends on its text, bit 16 a four-byte field and bit 20 the attributes.
  someBits.dirtyMask = (1u << 8) | (1u << 20) | (1u << 16);
  ExpectSkipMatchesRead(someBits);
  MainCharacterComponent none;
  ExpectSkipMatchesRead(none);

  TamerComponent tamer;
  tamer.guid = "g";
  // A null string that is flagged still writes its two-byte prefix, which the skip must step over.
  tamer.unitPath = std::nullopt;
  tamer.holdingPlayersEncoded = "1;2";
  tamer.dirtyMask = 0x0F;
  ExpectSkipMatchesRead(tamer);

  RoomComponent room;
  room.dirtyMask = 0x3FF;
  ExpectSkipMatchesRead(room);
  // Bits 0, 6 and 9, so that both mask bytes are in use with gaps between the fields.
  room.dirtyMask = 0x0241;
  ExpectSkipMatchesRead(room);

  AnimationComponent anim;
  anim.dirtyMask = 0x1F;
  ExpectSkipMatchesRead(anim);
  MonsterAnimationComponent monster;
  monster.dirtyMask = 0x03;
  ExpectSkipMatchesRead(monster);
  PvPComponent pvp;
  pvp.dirtyMask = 0x07;
  ExpectSkipMatchesRead(pvp);
  PvpStateComponent state;
  state.roundWinnersEncoded = "opaque";
  state.dirtyMask = 0x07;
  ExpectSkipMatchesRead(state);
  MovieComponent movie;
  movie.startedSequencesEncoded = "3;12";
  movie.dirtyMask = 0x03;
  ExpectSkipMatchesRead(movie);
  HpComponent hp;
  hp.dirtyMask = 0xFF;  // bits above the last field are ignored
  ExpectSkipMatchesRead(hp);
}

TEST(ComponentRoundTripTest, MainCharacterSnapshotRoundTrips) {
  MainCharacterComponent c = MainCharacterComponent::MakeDefault();
  c.PlayerId_SetFromGame(PlayerId(7));
  c.Velocity_SetFromGame(Vector3{1, 2, 3});
  c.CharacterNickname_SetFromGame(std::string("Nick"));
  c.TurnInplaceRemainAngle_SetFromGame(45.0f);
  c.Attributes_SetFromGame(AttributesState({{3, 1.5f}}));
  c.Equipment_SetFromGame(EquipmentState({0, 0, 0, 9, 0, 0, 0, 0}));
  c.BeguilingChantEligible_SetFromGame(true);
  const Bytes bytes = Written([&](ByteWriter& w) { c.Serialize(w); });
  // One term per field in index order, 112 bytes in all. The nickname is a two-byte prefix and
  // four letters, and the equipment eight slots of four bytes. A new or resized field must change
  // this sum.
  EXPECT_EQ(bytes.size(), 2u + 12 + 12 + 4 + 4 + 4 + 4 + 1 + (2 + 4) + 1 + 1 + 1 + 1 + 1 + 12 + 1 +
                              4 + 1 + 1 + 1 + 6 + 32);
  auto read = ReadSnapshot<MainCharacterComponent>(bytes);
  // A snapshot carries no mask and reading it marks bits of its own, so the source's mask is
  // copied over before whole components are compared.
  read.dirtyMask = c.dirtyMask;
  EXPECT_EQ(read, c);
}

TEST(TamerComponentTest, HoldingPlayersText) {
  TamerComponent tamer;
  const PlayerId players[] = {PlayerId(3), PlayerId(12)};
  tamer.SetHoldingPlayers(players);
  EXPECT_EQ(tamer.holdingPlayersEncoded, std::optional<std::string>("3;12"));
  TamerComponent empty;
  empty.SetHoldingPlayers({});
  EXPECT_EQ(empty.holdingPlayersEncoded, std::optional<std::string>(""));
  // Setting no players turns the null text into an empty one, which counts as a change and marks
  // bit 2.
  EXPECT_EQ(empty.dirtyMask, 0x04);
}

TEST(MovieComponentTest, SetsAreAscendingAndChangeOnlyOnNewText) {
  MovieComponent movie;
  // Text that was not set decodes to an empty set; a missing result is kept for malformed text.
  ASSERT_TRUE(movie.StartedSequences().has_value());
  EXPECT_TRUE(movie.StartedSequences()->empty());
  movie.SetStartedSequences({12, 3});
  EXPECT_EQ(movie.startedSequencesEncoded, std::optional<std::string>("3;12"));
  EXPECT_EQ(movie.dirtyMask, 0x01);
  // Cleared by hand so that a mark from the next call would show. The same numbers in another
  // order give the same text, so none is made.
  movie.dirtyMask = 0;
  movie.SetStartedSequences({3, 12});
  EXPECT_EQ(movie.dirtyMask, 0);

  MovieComponent empty;
  empty.SetFinishedSequences({});
  // The first empty set replaces null with empty text and marks bit 1; repeating it changes
  // nothing.
  EXPECT_EQ(empty.dirtyMask, 0x02);
  empty.dirtyMask = 0;
  empty.SetFinishedSequences({});
  EXPECT_EQ(empty.dirtyMask, 0);

  MovieComponent negative;
  negative.SetStartedSequences({5, -4});
  EXPECT_EQ(negative.startedSequencesEncoded, std::optional<std::string>("-4;5"));
}

TEST(MovieComponentTest, DecodesLooseTextAndRefusesMalformed) {
  // Empty parts are skipped, a leading space or plus sign is accepted, and a duplicate folds into
  // the set, so all six decode to 7 alone.
  for (const char* text : {"7", "7;", ";7", " 7", "7;7", "+7"}) {
    MovieComponent m;
    m.startedSequencesEncoded = text;
    ASSERT_TRUE(m.StartedSequences().has_value()) << text;
    EXPECT_EQ(*m.StartedSequences(), MovieSequenceSet{7}) << text;
  }
  MovieComponent gaps;
  gaps.finishedSequencesEncoded = "5;;7";
  EXPECT_EQ(*gaps.FinishedSequences(), (MovieSequenceSet{5, 7}));
  // One bad part fails the whole text, as in "5;y", rather than giving the numbers that did parse.
  // 99999999999 is too large for 32 bits, and a lone space is refused although an empty part is
  // not.
  for (const char* text : {"x", "5;y", "99999999999", "1.5", " ", "0x10"}) {
    MovieComponent bad;
    bad.startedSequencesEncoded = text;
    EXPECT_FALSE(bad.StartedSequences().has_value()) << text;
    // Decoding leaves the component's mask alone, even on failure.
    EXPECT_EQ(bad.dirtyMask, 0);
  }
}

}  // namespace
}  // namespace talvor
