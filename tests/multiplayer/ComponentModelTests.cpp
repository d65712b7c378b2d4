#include <gtest/gtest.h>

#include <vector>

#include "TestComponents.h"
#include "multiplayer/ScopeComponents.h"

using namespace multiplayer;
using platform::io::ByteReader;
using platform::io::ByteWriter;

namespace {

std::vector<std::uint8_t> Bytes(const ByteWriter& w) { return {w.Data().begin(), w.Data().end()}; }

TEST(ScopeComponentTest, SettersMarkOnlyOnChange) {
  AreaScopeComponent a;
  a.MasterClient_SetFromGame(PlayerId(0));
  EXPECT_EQ(a.dirtyMask, 0);
  a.MasterClient_SetFromGame(PlayerId(4));
  EXPECT_EQ(a.dirtyMask, 2);
  EXPECT_EQ(a.apiMask, 0);
  a.AreaId_SetFromApi(AreaId(9));
  EXPECT_EQ(a.dirtyMask, 3);
  EXPECT_EQ(a.apiMask, 1);
  EXPECT_TRUE(AreaScopeComponent::Fields::AreaId.IsSetFromApi(a));
  EXPECT_FALSE(AreaScopeComponent::Fields::MasterClient.IsSetFromApi(a));
  EXPECT_EQ(AreaScopeComponent::Fields::MasterClient.Index, 1);
  AreaScopeComponent::Fields::MasterClient.GameSetter(a, PlayerId(5));
  EXPECT_EQ(AreaScopeComponent::Fields::MasterClient.Getter(a), PlayerId(5));

  PlayerScopeComponent p;
  PlayerScopeComponent::Fields::PlayerId.GameSetter(p, PlayerId(3));
  EXPECT_EQ(p.dirtyMask, 1);
  EXPECT_EQ(PlayerScopeComponent::Fields::PlayerId.Index, 0);
}

TEST(ScopeComponentTest, DeltaFormsMatchTheWire) {
  AreaScopeComponent a;
  a.masterClient = PlayerId(0x0203);
  a.dirtyMask = 2;
  ByteWriter w;
  a.WriteDelta(w);
  EXPECT_EQ(Bytes(w), (std::vector<std::uint8_t>{0x02, 0x03, 0x02}));
  EXPECT_EQ(a.dirtyMask, 2);  // WriteDelta leaves the mask
  a.dirtyMask = 0;
  w.Reset();
  a.WriteDelta(w);
  EXPECT_EQ(Bytes(w), (std::vector<std::uint8_t>{0x00}));

  AreaScopeComponent b;
  b.areaId = AreaId(5);
  b.masterClient = PlayerId(8);
  const std::uint8_t in[] = {0x01, 0x05, 0x00};
  ByteReader r(in, sizeof in);
  b.ReadDelta(r);
  EXPECT_EQ(b.areaId, AreaId(5));
  EXPECT_EQ(b.dirtyMask, 1);  // set even though the value did not change
  EXPECT_EQ(b.masterClient, PlayerId(8));
  EXPECT_TRUE(r.AtEnd());

  const std::uint8_t skip[] = {0x03, 1, 2, 3, 4, 0xEE};
  ByteReader s(skip, sizeof skip);
  AreaScopeComponent::SkipDelta(s);
  EXPECT_EQ(s.Position(), 5u);

  const std::uint8_t zero[4] = {};
  ByteReader z(zero, sizeof zero);
  AreaScopeComponent c;
  c.Deserialize(z);
  EXPECT_EQ(c.areaId, AreaId(0));
  EXPECT_EQ(c.masterClient, PlayerId(0));
  EXPECT_EQ(c.dirtyMask, 3);

  PlayerScopeComponent p;
  p.playerId = PlayerId(0x1234);
  w.Reset();
  p.Serialize(w);
  EXPECT_EQ(Bytes(w), (std::vector<std::uint8_t>{0x34, 0x12}));
  const std::uint8_t short1[] = {0x01, 0x05};
  ByteReader sr(short1, sizeof short1);
  EXPECT_THROW(p.ReadDelta(sr), platform::io::ReadError);
}

TEST(ComponentModelTest, FloatToleranceBooleansAndMaskWidths) {
  mp_test::HpComponent hp;
  hp.Hp_SetFromGame(1.0f);
  hp.dirtyMask = 0;
  hp.Hp_SetFromGame(1.05f);
  EXPECT_EQ(hp.hp, 1.0f);
  EXPECT_EQ(hp.dirtyMask, 0);
  hp.Hp_SetFromGame(1.2f);
  EXPECT_EQ(hp.hp, 1.2f);
  EXPECT_EQ(hp.dirtyMask, 1);

  const std::uint8_t two[] = {2, 1};
  ByteReader r(two, sizeof two);
  EXPECT_FALSE(field::Read<bool>(r));
  EXPECT_TRUE(field::Read<bool>(r));

  mp_test::WideComponent<9> w9;
  w9.Set(8, 1);
  ByteWriter w;
  w9.WriteDelta(w);
  EXPECT_EQ(Bytes(w), (std::vector<std::uint8_t>{0x00, 0x01, 0x01}));
  mp_test::WideComponent<17> w17;
  w.Reset();
  w17.WriteDelta(w);
  EXPECT_EQ(w.Length(), 4u);
  static_assert(sizeof(MaskFor<8>) == 1 && sizeof(MaskFor<9>) == 2 && sizeof(MaskFor<16>) == 2 &&
                sizeof(MaskFor<17>) == 4 && sizeof(MaskFor<32>) == 4);
  EXPECT_EQ(FieldBit<std::uint8_t>(33), 2);
  EXPECT_EQ(FieldBit<std::uint8_t>(9), 0);
}

TEST(ComponentModelTest, VectorChangeTestUsesSquaredDistance) {
  EXPECT_FALSE(field::Differs(Vector3{0, 0, 0}, Vector3{0.05f, 0.05f, 0.05f}));
  EXPECT_TRUE(field::Differs(Vector3{0, 0, 0}, Vector3{0.1f, 0.1f, 0}));
  EXPECT_FALSE(field::Differs(std::string("a"), std::string("a")));
  EXPECT_TRUE(field::Differs(std::string("a"), std::string("A")));
}

}  // namespace
