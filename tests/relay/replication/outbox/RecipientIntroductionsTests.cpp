#include "relay/replication/outbox/RecipientIntroductions.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// What introduced entities to one recipient, followed to their arrival without a world or a
// peer: the marks are the peer's ReliableOrdered counts as the outbox reads them.
namespace relay_test::outbox {
namespace {

using platform::ecs::Entity;
using relay::Introduction;
using relay::RecipientIntroductions;

const Entity kScope{1, 1};
const Entity kOtherScope{2, 1};

Introduction::EntityList List(std::vector<Entity> entities) {
  return std::make_shared<const std::vector<Entity>>(std::move(entities));
}

std::shared_ptr<Introduction> Handed(Introduction::EntityList entities, std::uint64_t queued) {
  auto i = std::make_shared<Introduction>(kScope, std::move(entities));
  i->Handed(i->Size(), queued);
  return i;
}

constexpr std::uint64_t kTransform = std::uint64_t{1} << 3;
constexpr std::uint64_t kHp = std::uint64_t{1} << 2;

// A message's entities await their arrival until the peer has delivered up to its mark, and
// only then; what was noted for them meanwhile becomes due, once.
TEST(RecipientIntroductions, ACreationIsAwaitedUntilItsMarkIsDelivered) {
  struct Case {
    const char* name;
    std::uint64_t delivered;
    bool awaited;
  };
  for (const Case c : {Case{"nothing delivered", 4, true}, Case{"up to its mark", 5, false},
                       Case{"past its mark", 9, false}}) {
    RecipientIntroductions tracker;
    tracker.Add(Handed(List({{10, 1}, {12, 1}}), 5));
    std::size_t held = 0;
    EXPECT_TRUE(tracker.AwaitsNoting({12, 1}, kOtherScope, kTransform, held)) << c.name;
    EXPECT_FALSE(tracker.Awaits({11, 1}, kScope)) << c.name << ": never listed";
    EXPECT_GT(held, 0u) << c.name << ": the note is counted";
    Introduction::Due due;
    const std::size_t released = tracker.Arrived(c.delivered, due, [](Entity) { return true; });
    EXPECT_EQ(tracker.Awaits({12, 1}, kScope), c.awaited) << c.name;
    EXPECT_EQ(tracker.Empty(), !c.awaited) << c.name;
    if (c.awaited) {
      EXPECT_TRUE(due.empty()) << c.name;
      EXPECT_EQ(released, 0u) << c.name;
    } else {
      ASSERT_EQ(due.size(), 1u) << c.name;
      EXPECT_EQ(due[0].first, (Entity{12, 1})) << c.name;
      EXPECT_EQ(due[0].second, kTransform) << c.name;
      EXPECT_EQ(released, Introduction::OwnCost() + held)
          << c.name << ": what it and its notes held is given back";
    }
  }
}

// A stream hands its parts one by one: each part's entities arrive with its own mark, and the
// introduction stays while it is still queued.
TEST(RecipientIntroductions, AStreamsPartsArriveOneByOne) {
  RecipientIntroductions tracker;
  auto stream = std::make_shared<Introduction>(kScope, List({{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  stream->SetInQueue(true);
  tracker.Add(stream);
  std::size_t held = 0;
  EXPECT_TRUE(tracker.AwaitsNoting({4, 1}, kScope, kHp, held));
  stream->Handed(2, 7);
  stream->Handed(4, 9);
  stream->SetInQueue(false);
  Introduction::Due due;
  const auto alive = [](Entity) { return true; };
  tracker.Arrived(8, due, alive);
  EXPECT_TRUE(due.empty()) << "the first part brought nothing noted";
  EXPECT_FALSE(tracker.Awaits({2, 1}, kScope));
  EXPECT_TRUE(tracker.Awaits({3, 1}, kScope));
  tracker.Arrived(9, due, alive);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, (Entity{4, 1}));
  EXPECT_TRUE(tracker.Empty());
}

// A whole snapshot introduces every entity of its scope, and none of another.
TEST(RecipientIntroductions, AWholeSnapshotCoversItsScopeOnly) {
  RecipientIntroductions tracker;
  auto whole = std::make_shared<Introduction>(kScope);
  whole->Handed(1, 3);
  tracker.Add(whole);
  std::size_t held = 0;
  EXPECT_TRUE(tracker.AwaitsNoting({40, 2}, kScope, kTransform, held));
  EXPECT_FALSE(tracker.AwaitsNoting({40, 2}, kOtherScope, kTransform, held));
  EXPECT_EQ(held, Introduction::kNoteCost);
  Introduction::Due due;
  EXPECT_EQ(tracker.Arrived(3, due, [](Entity) { return true; }),
            Introduction::OwnCost() + Introduction::kNoteCost);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, (Entity{40, 2}));
}

// What introduced a scope's entities goes with the scope, arrived or not; a drop by scope
// keeps the others.
TEST(RecipientIntroductions, IntroductionsGoWithTheirScope) {
  RecipientIntroductions tracker;
  tracker.Add(Handed(List({{5, 1}}), 2));
  auto other = std::make_shared<Introduction>(kOtherScope, List({{6, 1}}));
  other->Handed(1, 2);
  tracker.Add(other);
  Introduction::Due due;
  tracker.Arrived(0, due, [](Entity scope) { return scope != kScope; });
  EXPECT_EQ(tracker.Size(), 1u);
  EXPECT_TRUE(tracker.Awaits({6, 1}, kOtherScope));
  tracker.DropWhere([](const Introduction& i) { return i.Scope() == kOtherScope; });
  EXPECT_TRUE(tracker.Empty());
}

}  // namespace
}  // namespace relay_test::outbox
