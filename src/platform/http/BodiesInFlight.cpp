/*
 * Limits how many request bodies each owner has in flight. TryAcquire checks and counts under one
 * lock and returns a Slot, whose destructor hands the same keys to Release; the Slot must
 * therefore live as long as the body is being read.
 */
#include "platform/http/BodiesInFlight.h"

#include <algorithm>

namespace platform::http {

BodiesInFlight::Slot::~Slot() {
  if (owner_) owner_->Release(keys_);
}

std::unique_ptr<BodiesInFlight::Slot> BodiesInFlight::TryAcquire(
    const std::shared_ptr<BodiesInFlight>& limits, const std::vector<Owner>& owners) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(limits->mutex_);
    // This pass only checks, so a refusal has nothing to undo. A repeated key counts once, under
    // its first maximum, and a maximum of 0 refuses even an idle owner.
    for (const auto& owner : owners) {
      if (owner.key.empty() || std::find(keys.begin(), keys.end(), owner.key) != keys.end())
        continue;
      const auto it = limits->counts_.find(owner.key);
      if (owner.max == 0 || (it != limits->counts_.end() && it->second >= owner.max))
        return nullptr;
      keys.push_back(owner.key);
    }
    for (const auto& key : keys) ++limits->counts_[key];
  }
  return std::make_unique<Slot>(limits, std::move(keys));
}

std::size_t BodiesInFlight::InFlight(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void BodiesInFlight::Release(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    const auto it = counts_.find(key);
    if (it == counts_.end()) continue;
    if (--it->second == 0) counts_.erase(it);
  }
}

}  // namespace platform::http
