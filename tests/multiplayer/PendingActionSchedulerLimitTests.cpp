/*
 * Fills the group table from a thread that isn't the owner, one queued call per group type, until
 * a 257th type is refused. The owner can still schedule a new type after that, because its calls
 * run inline and need no slot.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "PendingActionSchedulerLimit.h"
#include "platform/logging/Logger.h"

namespace multiplayer::limit_test {
namespace {

TEST(SchedulerLimitTest, GroupTypeBeyondTheTableIsRefusedOffTheOwner) {
  LimitJournal journal;
  LimitScheduler scheduler(&journal, platform::logging::Logger("RelayServer"));
  scheduler.BindToCurrentThread();
  std::thread([&] {
    ScheduleGroupTypesPart0(scheduler);
    ScheduleGroupTypesPart1(scheduler);
    ScheduleGroupTypesPart2(scheduler);
    ScheduleGroupTypesPart3(scheduler);
    EXPECT_THROW(scheduler.Schedule([](LimitJournal*, Tag<256>) {}, Tag<256>{}), std::out_of_range);
  }).join();
  EXPECT_EQ(scheduler.PendingCount(), 256u);
  bool ran = false;
  scheduler.Schedule([](LimitJournal*, bool* r) { *r = true; }, &ran);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(scheduler.Update());
}

}  // namespace
}  // namespace multiplayer::limit_test
