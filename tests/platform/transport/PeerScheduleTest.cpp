// The schedule of peers by due time against a plain model: after any sequence of sets,
// advances, removals and pops, each peer is listed at the time last given to it, and pops come
// in time order, each peer once.
#include "platform/transport/PeerSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

namespace platform::transport {
namespace {

constexpr std::int32_t kIds = 200;

// Asks for all ids, so a peer that should be gone is noticed too: it must report kNever. With
// nothing listed, the earliest time is kNever as well.
void ExpectMatches(const PeerSchedule& schedule,
                   const std::map<std::int32_t, std::int64_t>& model) {
  ASSERT_EQ(schedule.Size(), model.size());
  std::int64_t earliest = PeerSchedule::kNever;
  for (std::int32_t id = 0; id < kIds; ++id) {
    const auto it = model.find(id);
    const std::int64_t due = it == model.end() ? PeerSchedule::kNever : it->second;
    ASSERT_EQ(schedule.DueOf(id), due) << "peer " << id;
    earliest = std::min(earliest, due);
  }
  ASSERT_EQ(schedule.NextDueMs(), earliest);
}

TEST(PeerSchedule, FollowsAModelThroughRandomChanges) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> anyId(0, kIds - 1);
  std::uniform_int_distribution<std::int64_t> anyTime(0, 1000);
  std::uniform_int_distribution<int> anyOp(0, 9);
  PeerSchedule schedule;
  std::map<std::int32_t, std::int64_t> model;
  for (int step = 0; step < 20'000; ++step) {
    const std::int32_t id = anyId(random);
    const std::int64_t time = anyTime(random);
    // Of ten equally likely draws, one removes, two advance, one pops and six set, so the schedule
    // stays well filled.
    switch (anyOp(random)) {
      case 0:
        schedule.Remove(id);
        model.erase(id);
        break;
      case 1:
      case 2: {
        // Advancing lists an absent peer or moves it earlier, never later: one due at 400 stays
        // there for 600 and moves to 250 for 250.
        schedule.Advance(id, time);
        const auto it = model.find(id);
        if (it == model.end() || time < it->second) model[id] = time;
        break;
      }
      case 3: {
        // Pops everything due at `time`, in time order.
        std::int64_t last = -1;
        for (std::int32_t popped = schedule.PopDue(time); popped >= 0;
             popped = schedule.PopDue(time)) {
          const auto it = model.find(popped);
          ASSERT_NE(it, model.end()) << "peer " << popped << " popped twice";
          ASSERT_LE(it->second, time);
          // Equal times are allowed, in whatever order among themselves. `last` starts at -1,
          // below the smallest time, 0.
          ASSERT_GE(it->second, last);
          last = it->second;
          // Erased at once, so a second pop of the same peer fails the lookup above.
          model.erase(it);
        }
        for (const auto& [listed, due] : model) ASSERT_GT(due, time) << "peer " << listed;
        break;
      }
      default:
        // Unlike advancing, setting also moves a peer later.
        schedule.Set(id, time);
        model[id] = time;
    }
    ExpectMatches(schedule, model);
    // A failed ASSERT in ExpectMatches returns from that function alone; this stops the test at
    // the first bad step.
    if (HasFatalFailure()) return;
  }
}

// A negative id cannot be listed, because a negative result is how PopDue says that nothing is
// due.
TEST(PeerSchedule, IgnoresNegativeIdsAndForgetsEverythingOnClear) {
  PeerSchedule schedule;
  schedule.Set(-1, 5);
  EXPECT_EQ(schedule.Size(), 0u);
  EXPECT_EQ(schedule.PopDue(100), -1);
  schedule.Set(3, 10);
  schedule.Set(9, 4);
  // Setting kNever takes the peer off: popping at 9 finds nothing, although it had been due at 4.
  schedule.Set(9, PeerSchedule::kNever);
  EXPECT_EQ(schedule.DueOf(9), PeerSchedule::kNever);
  EXPECT_EQ(schedule.PopDue(9), -1);
  // Due at exactly the time asked for counts as due.
  EXPECT_EQ(schedule.PopDue(10), 3);
  schedule.Set(4, 1);
  schedule.Clear();
  EXPECT_EQ(schedule.Size(), 0u);
  EXPECT_EQ(schedule.DueOf(4), PeerSchedule::kNever);
  EXPECT_EQ(schedule.NextDueMs(), PeerSchedule::kNever);
}

}  // namespace
}  // namespace platform::transport
