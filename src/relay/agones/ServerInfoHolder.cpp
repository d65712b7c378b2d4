/*
 * Keeps the latest game server metadata under one mutex. Getters return copies, so a reader's map
 * does not change while in use. Each value is replaced on its own, so two getter calls may see
 * different updates.
 */
#include "relay/agones/ServerInfoHolder.h"

namespace relay::agones {

StringMap ServerInfoHolder::Annotations() const {
  std::lock_guard lock(mutex_);
  return annotations_;
}

void ServerInfoHolder::SetAnnotations(StringMap annotations) {
  std::lock_guard lock(mutex_);
  annotations_ = std::move(annotations);
}

StringMap ServerInfoHolder::Labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

void ServerInfoHolder::SetLabels(StringMap labels) {
  std::lock_guard lock(mutex_);
  labels_ = std::move(labels);
}

std::int32_t ServerInfoHolder::ServerId() const {
  std::lock_guard lock(mutex_);
  return serverId_;
}

void ServerInfoHolder::SetServerId(std::int32_t id) {
  std::lock_guard lock(mutex_);
  serverId_ = id;
}

}  // namespace relay::agones
