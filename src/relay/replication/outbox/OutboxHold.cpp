/*
 * Counts the bytes held per recipient and keeps total_ equal to their sum, so both bounds can be
 * tested without adding up. Enforce relies on each cut reaching Forget, which lowers total_ and
 * lets its loop end.
 */
#include "relay/replication/outbox/OutboxHold.h"

#include <algorithm>

#include "multiplayer/DisconnectedReason.h"
#include "relay/server/ConnectedPlayerTable.h"

namespace relay {

void OutboxHold::Charge(multiplayer::PlayerId recipient, std::size_t bytes) {
  if (bytes == 0) return;
  held_[recipient] += bytes;
  total_ += bytes;
}

void OutboxHold::Refund(multiplayer::PlayerId recipient, std::size_t bytes) {
  if (bytes == 0) return;
  auto it = held_.find(recipient);
  if (it == held_.end()) return;
  // Capped so that neither count, both unsigned, can wrap below zero; a recipient already
  // forgotten has returned above.
  const std::size_t given = std::min(bytes, it->second);
  it->second -= given;
  total_ -= given;
}

void OutboxHold::Forget(multiplayer::PlayerId recipient) {
  auto it = held_.find(recipient);
  if (it == held_.end()) return;
  total_ -= it->second;
  held_.erase(it);
}

std::size_t OutboxHold::Held(multiplayer::PlayerId recipient) const {
  auto it = held_.find(recipient);
  return it == held_.end() ? 0 : it->second;
}

std::optional<multiplayer::PlayerId> OutboxHold::Largest() const {
  // Rare (the bound is far above honest peaks), so a scan per cut is cheap.
  if (held_.empty()) return std::nullopt;
  return std::max_element(held_.begin(), held_.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

void OutboxHold::CutOff(multiplayer::PlayerId recipient) {
  // Logged first, as Held gives 0 once Forget has run.
  logger_.Warning("Disconnecting {PlayerId}: {Bytes} bytes of replication wait for its snapshot",
                  recipient, Held(recipient));
  const ConnectedPlayer* player = relay_.ConnectedPlayers().FindByPlayer(recipient);
  // A recipient that is not in the player table can't be kicked, but its bytes are still given
  // back and it is still marked as cut off.
  if (player != nullptr) {
    relay_.KickPlayer(player->UserGuid,
                      static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked));
  }
  Forget(recipient);
  cutOff_.insert(recipient);
}

}  // namespace relay
