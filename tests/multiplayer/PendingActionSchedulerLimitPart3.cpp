/*
 * Schedules one call for each of Tag<192> to Tag<255>, the last quarter.
 */
#include "PendingActionSchedulerLimit.h"

namespace multiplayer::limit_test {

void ScheduleGroupTypesPart3(LimitScheduler& s) {
  ScheduleGroupTypes<3 * kTypesPerPart>(s, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace multiplayer::limit_test
