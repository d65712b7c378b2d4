/*
 * Schedules one call for each of Tag<64> to Tag<127>, the second quarter.
 */
#include "PendingActionSchedulerLimit.h"

namespace multiplayer::limit_test {

void ScheduleGroupTypesPart1(LimitScheduler& s) {
  ScheduleGroupTypes<1 * kTypesPerPart>(s, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace multiplayer::limit_test
