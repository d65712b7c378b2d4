/*
 * Schedules one call for each of Tag<128> to Tag<191>, the third quarter.
 */
#include "PendingActionSchedulerLimit.h"

namespace multiplayer::limit_test {

void ScheduleGroupTypesPart2(LimitScheduler& s) {
  ScheduleGroupTypes<2 * kTypesPerPart>(s, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace multiplayer::limit_test
