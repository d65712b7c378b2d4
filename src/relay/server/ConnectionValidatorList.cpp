/*
 * Stores admission's validators in the order they were added, each under a token that removes it
 * again.
 */
#include "relay/server/ConnectionValidatorList.h"

#include <utility>

namespace relay {

RelayEventToken ConnectionValidatorList::Add(CanConnectDelegate validator) {
  std::lock_guard lock(mutex_);
  // Incremented before use, so the first token is 1 and a removed validator's token is not handed
  // out again.
  const RelayEventToken token = ++lastToken_;
  validators_.push_back({token, std::move(validator)});
  return token;
}

void ConnectionValidatorList::Remove(RelayEventToken token) {
  std::lock_guard lock(mutex_);
  std::erase_if(validators_, [token](const Entry& e) { return e.token == token; });
}

std::size_t ConnectionValidatorList::Count() const {
  std::lock_guard lock(mutex_);
  return validators_.size();
}

std::vector<CanConnectDelegate> ConnectionValidatorList::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<CanConnectDelegate> copy;
  copy.reserve(validators_.size());
  // A validator removed after this copy can still run from it.
  for (const Entry& e : validators_) copy.push_back(e.validator);
  return copy;
}

}  // namespace relay
