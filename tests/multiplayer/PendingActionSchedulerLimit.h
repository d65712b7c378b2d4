#pragma once

#include <cstddef>
#include <utility>

#include "multiplayer/PendingActionScheduler.h"

// The group table's limit needs as many group types as the table has slots;
// each type instantiates a whole queue, so four files queue a quarter of them
// each (PendingActionSchedulerLimitPart*.cpp) instead of one file all of them.
namespace multiplayer::limit_test {

// Distinct argument types make distinct group types.
template <int N>
struct Tag {};
struct LimitJournal {};
using LimitScheduler = PendingActionUpdater<LimitJournal*>;

inline constexpr int kParts = 4;
inline constexpr int kTypesPerPart =
    static_cast<int>(PendingActionSchedulerBase::kMaxGroupTypes) / kParts;
static_assert(kTypesPerPart * kParts == PendingActionSchedulerBase::kMaxGroupTypes);

// One function per group type: the optimizer takes far longer over one
// function with every group's queue inlined into it.
template <int N>
[[gnu::noinline]] void ScheduleGroupType(LimitScheduler& s) {
  s.Schedule([](LimitJournal*, Tag<N>) {}, Tag<N>{});
}

template <int First, std::size_t... I>
void ScheduleGroupTypes(LimitScheduler& s, std::index_sequence<I...>) {
  (ScheduleGroupType<First + static_cast<int>(I)>(s), ...);
}

// Part k queues one call of each group type k * kTypesPerPart ... (k + 1) * kTypesPerPart - 1.
void ScheduleGroupTypesPart0(LimitScheduler& s);
void ScheduleGroupTypesPart1(LimitScheduler& s);
void ScheduleGroupTypesPart2(LimitScheduler& s);
void ScheduleGroupTypesPart3(LimitScheduler& s);

}  // namespace multiplayer::limit_test
