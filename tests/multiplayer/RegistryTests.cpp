/*
 * Checks how component types get their network numbers and how registries replay their entries. A
 * NetworkedComponentRegistry numbers types in order of registration, refuses duplicates and stops
 * at 256, while an AreaComponentRegistry keeps repeated registrations of one type with their
 * values. Accept passes the entries to a callback, which must not register anything meanwhile.
 * Several tests take their filled registries from TestWorld; the limit test starts from an empty
 * one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetworkedTypeLimit.h"
#include "TestWorld.h"
#include "platform/logging/CaptureSink.h"

using namespace mp_test;

namespace {

// Keeps the names in the order Accept delivers them, so that two replays can be compared.
struct Recorder : IComponentRegistryCallback {
  std::vector<std::string> names;
  void AcceptComponent(const ComponentRegistryBase&, const ComponentEntry& e) override {
    names.push_back(e.name);
  }
};

TEST(RegistryTest, NumbersFollowRegistrationOrder) {
  TestWorld world;
  auto& r = world.netRegistry;
  EXPECT_EQ(r.GetNetworkedComponentId<PlayerScopeComponent>().Value(), 0);
  EXPECT_EQ(r.GetNetworkedComponentId<AreaScopeComponent>().Value(), 1);
  EXPECT_EQ(r.GetNetworkedComponentId<HpComponent>().Value(), 2);
  EXPECT_EQ(r.GetNetworkedComponentId<Wide17>().Value(), 7);
  EXPECT_EQ(r.GetNetworkedComponentDeliveryMethod<AreaScopeComponent>(),
            DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(r.GetNetworkedComponentDeliveryMethod<TransformComponent>(),
            DeliveryMethod::Unreliable);
  EXPECT_THROW(r.GetNetworkedComponentId<RoomRules>(), std::out_of_range);
  EXPECT_EQ(r.EntryById(NetworkedComponentId(3))->name, "NicknameComponent");
  // Ids 0 to 7 are taken, so 8 is the first one past the end. Lookup by id answers with null,
  // whereas lookup by type throws.
  EXPECT_EQ(r.EntryById(NetworkedComponentId(8)), nullptr);

  Recorder first, second;
  r.Accept(first);
  r.Accept(second);
  EXPECT_EQ(first.names, second.names);
  EXPECT_EQ(first.names.front(), "PlayerScopeComponent");
  EXPECT_EQ(first.names.size(), 8u);
}

TEST(RegistryTest, DuplicatesEmptyRegistriesAndReplayGuard) {
  struct Twice : INetworkedComponentRegistration {
    void Register(NetworkedComponentRegistry& r) override {
      r.RegisterComponent(HpComponent{});
      r.RegisterComponent(HpComponent{});
    }
  } twice;
  std::vector<INetworkedComponentRegistration*> list{&twice};
  // The constructor runs the registrations, so the duplicate surfaces as an exception from
  // construction.
  EXPECT_THROW(NetworkedComponentRegistry{list}, std::invalid_argument);

  NetworkedComponentRegistry empty{{}};
  Recorder none;
  empty.Accept(none);
  EXPECT_TRUE(none.names.empty());

  struct Meddler : IComponentRegistryCallback {
    AreaComponentRegistry& r;
    explicit Meddler(AreaComponentRegistry& reg) : r(reg) {}
    void AcceptComponent(const ComponentRegistryBase&, const ComponentEntry&) override {
      r.RegisterComponent(RoomRules{});
    }
  };
  AreaComponentRegistry areas;
  areas.RegisterComponent(RoomRules{1});
  areas.RegisterComponent(RoomRules{2});
  Meddler meddler(areas);
  // Registering during a replay would change the list being walked, so it is refused, and the two
  // earlier entries remain.
  EXPECT_THROW(areas.Accept(meddler), std::logic_error);
  EXPECT_EQ(areas.Replays().size(), 2u);
  EXPECT_EQ(areas.Replays()[1].Value<RoomRules>().rounds, 2);
}

TEST(RegistryTest, JobRegistryLogsEachTypeInOrder) {
  // The level must drop to Debug before TestWorld is built, because building it writes these
  // lines. The pipeline is shared, so the level is set to Information right afterwards.
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Debug);
  platform::logging::ScopedCapture capture;
  TestWorld world;
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Information);
  auto lines = capture->WithTemplate("Registering jobs for: {ComponentType} with ID {Id}");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1].Render(false), "Registering jobs for: AreaScopeComponent with ID 1");
  EXPECT_EQ(lines[2].Render(false), "Registering jobs for: HpComponent with ID 2");
}

TEST(SchemaRegistrationTest, DeclaresBuiltInsOnceAndEveryRegisteredType) {
  TestWorld world;
  const auto& schema = *world.registrar.Schema();
  // 4 indexed + 3 tags + the game's 7 types beyond AreaScopeComponent.
  EXPECT_EQ(schema.Count(), 14u);
  EXPECT_TRUE(schema.Info(schema.IdOf<AreaScopeComponent>()).makeIndex);
  // The schema also covers types without a network number, such as RoomRules.
  EXPECT_TRUE(schema.Knows(platform::ecs::TypeKeyOf<RoomRules>()));
  EXPECT_EQ(schema.Info(schema.IdOf<ScopeEntityTag>()).kind, platform::ecs::TypeKind::Tag);
  EXPECT_EQ(world.aotRegistry.Replays().size(), 11u);  // AreaScopeComponent twice
}

}  // namespace

namespace {

TEST(RegistryTest, The257thNetworkedTypeIsRefused) {
  using type_limit::Tiny;
  // Starts empty, so the 256 Tiny types take exactly the numbers 0 to 255.
  multiplayer::NetworkedComponentRegistry registry{{}};
  type_limit::RegisterTinyPart0(registry);
  type_limit::RegisterTinyPart1(registry);
  EXPECT_EQ(registry.GetNetworkedComponentId<Tiny<255>>().Value(), 255);
  // HpComponent is new to this registry, so the refusal comes from the limit and not from the
  // duplicate check, which throws invalid_argument. The failed call leaves the count at 256.
  EXPECT_THROW(registry.RegisterComponent(mp_test::HpComponent{}), std::length_error);
  EXPECT_EQ(registry.Count(), 256u);
}

}  // namespace
