#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "platform/io/Guid.h"
#include "relay/server/BiMap.h"

namespace relay {

// The connection tickets, at most one per user: issued by the web connect
// step and by the handshake, resolved at admission (without being used up),
// revoked by administrative actions. Tickets are 122 random bits from the
// secure generator and never expire. Safe from any thread: every operation
// holds the store's lock for its whole body and calls nothing out.
//
// Every revocation is numbered, whether or not the user held a ticket, so that
// a connect whose access checks ran before a ban's commit cannot hand out a
// ticket after the ban's revocation: it reads RevocationMark before its checks
// and issues through IssueUnlessRevokedSince.
class ConnectionTicketStore {
 public:
  // Revocations remembered by user; an issue whose mark is older than these
  // cannot tell whether its user was among them and is refused (checked again).
  static constexpr std::size_t kRememberedRevocations = 64;

  ConnectionTicketStore() = default;
  ConnectionTicketStore(const ConnectionTicketStore&) = delete;
  ConnectionTicketStore& operator=(const ConnectionTicketStore&) = delete;

  // A new ticket for the user; the user's earlier ticket stops resolving.
  multiplayer::ConnectionTicket Issue(const platform::io::Guid& userGuid);
  // The number of revocations so far.
  std::uint64_t RevocationMark() const;
  // As Issue, unless a revocation since `mark` may have concerned the user (it
  // named the user, revoked all but a kept set, or is no longer remembered):
  // none then, and the caller's checks are out of date.
  std::optional<multiplayer::ConnectionTicket> IssueUnlessRevokedSince(
      const platform::io::Guid& userGuid, std::uint64_t mark);
  // Whether the ticket is known; `userGuid` is its user, or empty when unknown.
  bool TryResolve(const multiplayer::ConnectionTicket& ticket, platform::io::Guid& userGuid) const;
  // Removes the user's ticket; whether there was one. Counted as a revocation
  // of the user either way.
  bool RevokeByUser(const platform::io::Guid& userGuid);
  // The users holding a ticket, in no particular order (a copy).
  std::vector<platform::io::Guid> GetActiveUsers() const;
  // Removes the ticket of every user not in `keep`; counted as a revocation
  // of every user.
  void RevokeAllExcept(const std::unordered_set<platform::io::Guid>& keep);

 private:
  // With the lock held. The empty GUID stands for every user.
  void CountRevocation(const platform::io::Guid& userGuid);

  mutable std::mutex lock_;
  BiMap<multiplayer::ConnectionTicket, platform::io::Guid> tickets_;
  std::uint64_t revocations_ = 0;
  // The user of revocation n is at n % kRememberedRevocations.
  std::array<platform::io::Guid, kRememberedRevocations> revoked_{};
};

}  // namespace relay
