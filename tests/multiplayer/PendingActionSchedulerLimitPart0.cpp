/*
 * Schedules one call for each of Tag<0> to Tag<63>, the first quarter.
 */
#include "PendingActionSchedulerLimit.h"

namespace multiplayer::limit_test {

void ScheduleGroupTypesPart0(LimitScheduler& s) {
  ScheduleGroupTypes<0 * kTypesPerPart>(s, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace multiplayer::limit_test
