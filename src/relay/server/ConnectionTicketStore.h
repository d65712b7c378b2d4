#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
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
// ticket after the ban's revocation: it opens a RevocationWatch before its
// checks and issues through IssueUnlessRevokedSince. While any watch is open
// the store remembers, per user, the number of that user's last revocation
// (and of the last revocation of every user), so a revocation of one player
// never refuses another player's issue however many come at once (a mass
// kick); the record holds one entry per user revoked since the oldest open
// watch and is emptied once none is open.
class ConnectionTicketStore {
 public:
  // The revocations from its opening on, for one connect's checks: held
  // while they run, closed when it goes. Must not outlive its store.
  class RevocationWatch {
   public:
    RevocationWatch(RevocationWatch&& other) noexcept;
    RevocationWatch& operator=(RevocationWatch&&) = delete;
    RevocationWatch(const RevocationWatch&) = delete;
    RevocationWatch& operator=(const RevocationWatch&) = delete;
    ~RevocationWatch();

   private:
    friend class ConnectionTicketStore;
    RevocationWatch(ConnectionTicketStore* store, std::uint64_t mark)
        : store_(store), mark_(mark) {}

    ConnectionTicketStore* store_;
    std::uint64_t mark_;
  };

  ConnectionTicketStore() = default;
  ConnectionTicketStore(const ConnectionTicketStore&) = delete;
  ConnectionTicketStore& operator=(const ConnectionTicketStore&) = delete;

  // A new ticket for the user; the user's earlier ticket stops resolving.
  multiplayer::ConnectionTicket Issue(const platform::io::Guid& userGuid);
  // The number of revocations so far.
  std::uint64_t RevocationMark() const;
  // Opens a watch at the current revocation mark.
  RevocationWatch WatchRevocations();
  // As Issue, unless a revocation since `watch` opened concerned the user (it
  // named the user or revoked all but a kept set): none then, and the
  // caller's checks are out of date.
  std::optional<multiplayer::ConnectionTicket> IssueUnlessRevokedSince(
      const platform::io::Guid& userGuid, const RevocationWatch& watch);
  // Whether the ticket is known; `userGuid` is its user, or empty when unknown.
  bool TryResolve(const multiplayer::ConnectionTicket& ticket, platform::io::Guid& userGuid) const;
  // Removes the user's ticket; whether there was one. Counted as a revocation
  // of the user either way.
  bool RevokeByUser(const platform::io::Guid& userGuid);
  // The users whose revocations the open watches may still ask about.
  std::size_t RememberedUsers() const;
  // The users holding a ticket, in no particular order (a copy).
  std::vector<platform::io::Guid> GetActiveUsers() const;
  // Removes the ticket of every user not in `keep`; counted as a revocation
  // of every user.
  void RevokeAllExcept(const std::unordered_set<platform::io::Guid>& keep);

 private:
  // With the lock held. The empty GUID stands for every user.
  void CountRevocation(const platform::io::Guid& userGuid);
  void CloseWatch(std::uint64_t mark);

  mutable std::mutex lock_;
  BiMap<multiplayer::ConnectionTicket, platform::io::Guid> tickets_;
  std::uint64_t revocations_ = 0;
  // The marks of the open watches. Only revocations after the oldest of them
  // are recorded below, since no watch can ask about an earlier one.
  std::multiset<std::uint64_t> watches_;
  // The number of the last revocation of every user, and of each user's own.
  std::uint64_t allRevokedAt_ = 0;
  std::unordered_map<platform::io::Guid, std::uint64_t> revokedAt_;
};

}  // namespace relay
