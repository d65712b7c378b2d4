/*
 * Stores notices back to back in bytes_ with their end offsets in ends_, and follows each peer by
 * a position that keeps counting across Clear.
 */
#include "relay/server/ConnectNotices.h"

namespace relay {

std::uint64_t& ConnectNotices::Cursor(std::int32_t peerId) {
  const auto at = static_cast<std::size_t>(peerId);
  if (at >= cursors_.size()) cursors_.resize(at + 1, 0);
  return cursors_[at];
}

void ConnectNotices::MarkCurrent(std::int32_t peerId) {
  if (peerId >= 0) Cursor(peerId) = base_ + ends_.size();
}

void ConnectNotices::Add(std::int32_t peerId, std::span<const std::uint8_t> notice) {
  bytes_.insert(bytes_.end(), notice.begin(), notice.end());
  ends_.push_back(bytes_.size());
  MarkCurrent(peerId);
}

void ConnectNotices::Clear() {
  // Has to come before ends_ is cleared: base_ 5 with 3 notices becomes 8.
  base_ += ends_.size();
  bytes_.clear();
  ends_.clear();
}

}  // namespace relay
