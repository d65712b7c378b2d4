/*
 * Counts calls in flight per source under one mutex: TryTake raises the count and hands out a
 * Slot, whose destructor lowers it again through Release.
 */
#include "web/account/SourceSlots.h"

namespace web::account {

SourceSlots::Slot SourceSlots::TryTake(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto& count = inFlight_[source];
  if (count >= perSource_) {
    // With a limit of zero the lookup above has just inserted this entry, and no Release would
    // ever remove it.
    if (count == 0) inFlight_.erase(source);
    return {};
  }
  ++count;
  return Slot(this, source);
}

void SourceSlots::Release(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto it = inFlight_.find(source);
  if (it == inFlight_.end()) return;
  if (--it->second == 0) inFlight_.erase(it);
}

}  // namespace web::account
