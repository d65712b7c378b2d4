/*
 * Maps tickets to users and back under one mutex, and numbers revocations so that a slow connect
 * can tell whether its checks are still current. WatchRevocations notes the current number,
 * CountRevocation stores later ones while a watch is open, and IssueUnlessRevokedSince compares
 * the two before it stores a ticket. Closing a watch trims the stored numbers that no remaining
 * watch needs.
 */
#include "relay/server/ConnectionTicketStore.h"

#include <stdexcept>
#include <utility>

namespace relay {

multiplayer::ConnectionTicket ConnectionTicketStore::Issue(const platform::io::Guid& userGuid) {
  // Drawn before the lock: the generator may be slow and needs no guarding.
  const multiplayer::ConnectionTicket ticket(platform::io::Guid::NewGuid());
  std::lock_guard guard(lock_);
  tickets_.Forward().Set(ticket, userGuid);
  return ticket;
}

std::uint64_t ConnectionTicketStore::RevocationMark() const {
  std::lock_guard guard(lock_);
  return revocations_;
}

ConnectionTicketStore::RevocationWatch::RevocationWatch(RevocationWatch&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), mark_(other.mark_) {}

ConnectionTicketStore::RevocationWatch::~RevocationWatch() {
  if (store_ != nullptr) store_->CloseWatch(mark_);
}

ConnectionTicketStore::RevocationWatch ConnectionTicketStore::WatchRevocations() {
  std::lock_guard guard(lock_);
  // Reading the mark and registering it share one hold of the lock, so no revocation can fall
  // between them unrecorded.
  watches_.insert(revocations_);
  return RevocationWatch(this, revocations_);
}

void ConnectionTicketStore::CloseWatch(std::uint64_t mark) {
  std::lock_guard guard(lock_);
  const auto it = watches_.find(mark);
  if (it == watches_.end()) return;
  const bool wasOldest = it == watches_.begin();
  // Erases by iterator to drop a single entry: several watches may share a mark, and erasing by
  // value would close them all.
  watches_.erase(it);
  if (watches_.empty()) {
    revokedAt_.clear();
    return;
  }
  // The records no open watch predates go; only the oldest's closing can free any.
  if (!wasOldest || *watches_.begin() == mark) return;
  const std::uint64_t oldest = *watches_.begin();
  // With watches at 3 and 5, closing the first drops revocations 4 and 5 but keeps 6, because a
  // watch at 5 refuses only on higher numbers.
  std::erase_if(revokedAt_, [oldest](const auto& entry) { return entry.second <= oldest; });
}

std::optional<multiplayer::ConnectionTicket> ConnectionTicketStore::IssueUnlessRevokedSince(
    const platform::io::Guid& userGuid, const RevocationWatch& watch) {
  const multiplayer::ConnectionTicket ticket(platform::io::Guid::NewGuid());
  std::lock_guard guard(lock_);
  // Marks from different stores cannot be compared. A moved-from watch has no store and is
  // rejected here too.
  if (watch.store_ != this) throw std::logic_error("the watch belongs to another ticket store");
  // Strictly greater: a watch opened at mark 4 already includes revocation 4, and the next one, 5,
  // refuses the issue.
  if (allRevokedAt_ > watch.mark_) return std::nullopt;
  if (const auto it = revokedAt_.find(userGuid); it != revokedAt_.end() && it->second > watch.mark_)
    return std::nullopt;
  tickets_.Forward().Set(ticket, userGuid);
  return ticket;
}

bool ConnectionTicketStore::TryResolve(const multiplayer::ConnectionTicket& ticket,
                                       platform::io::Guid& userGuid) const {
  std::lock_guard guard(lock_);
  if (tickets_.Forward().TryGetValue(ticket, userGuid)) return true;
  userGuid = platform::io::Guid::Empty();
  return false;
}

bool ConnectionTicketStore::RevokeByUser(const platform::io::Guid& userGuid) {
  std::lock_guard guard(lock_);
  CountRevocation(userGuid);
  return tickets_.Reverse().Remove(userGuid);
}

std::size_t ConnectionTicketStore::RememberedUsers() const {
  std::lock_guard guard(lock_);
  return revokedAt_.size();
}

std::vector<platform::io::Guid> ConnectionTicketStore::GetActiveUsers() const {
  std::lock_guard guard(lock_);
  return tickets_.Reverse().Keys();
}

void ConnectionTicketStore::RevokeAllExcept(const std::unordered_set<platform::io::Guid>& keep) {
  std::lock_guard guard(lock_);
  // Counted once for the whole sweep, so connects with an open watch are refused even for users in
  // `keep`.
  CountRevocation(platform::io::Guid::Empty());
  std::vector<platform::io::Guid> revoke;
  for (const auto& [user, ticket] : tickets_.Reverse()) {
    if (!keep.contains(user)) revoke.push_back(user);
  }
  auto byUser = tickets_.Reverse();
  for (const auto& user : revoke) byUser.Remove(user);
}

void ConnectionTicketStore::CountRevocation(const platform::io::Guid& userGuid) {
  ++revocations_;
  // The number still advances, but needs no record: a later watch opens at this mark or higher.
  if (watches_.empty()) return;
  if (userGuid == platform::io::Guid::Empty()) {
    allRevokedAt_ = revocations_;
  } else {
    revokedAt_[userGuid] = revocations_;
  }
}

}  // namespace relay
