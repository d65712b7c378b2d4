#include "relay/server/ConnectionTicketStore.h"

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

std::optional<multiplayer::ConnectionTicket> ConnectionTicketStore::IssueUnlessRevokedSince(
    const platform::io::Guid& userGuid, std::uint64_t mark) {
  const multiplayer::ConnectionTicket ticket(platform::io::Guid::NewGuid());
  std::lock_guard guard(lock_);
  if (mark > revocations_ || revocations_ - mark > kRememberedRevocations) return std::nullopt;
  for (std::uint64_t n = mark + 1; n <= revocations_; ++n) {
    const platform::io::Guid& revoked = revoked_[n % kRememberedRevocations];
    if (revoked == userGuid || revoked == platform::io::Guid::Empty()) return std::nullopt;
  }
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

std::vector<platform::io::Guid> ConnectionTicketStore::GetActiveUsers() const {
  std::lock_guard guard(lock_);
  return tickets_.Reverse().Keys();
}

void ConnectionTicketStore::RevokeAllExcept(const std::unordered_set<platform::io::Guid>& keep) {
  std::lock_guard guard(lock_);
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
  revoked_[revocations_ % kRememberedRevocations] = userGuid;
}

}  // namespace relay
