#pragma once

#include <mutex>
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
class ConnectionTicketStore {
 public:
  ConnectionTicketStore() = default;
  ConnectionTicketStore(const ConnectionTicketStore&) = delete;
  ConnectionTicketStore& operator=(const ConnectionTicketStore&) = delete;

  // A new ticket for the user; the user's earlier ticket stops resolving.
  multiplayer::ConnectionTicket Issue(const platform::io::Guid& userGuid);
  // Whether the ticket is known; `userGuid` is its user, or empty when unknown.
  bool TryResolve(const multiplayer::ConnectionTicket& ticket, platform::io::Guid& userGuid) const;
  // Removes the user's ticket; whether there was one.
  bool RevokeByUser(const platform::io::Guid& userGuid);
  // The users holding a ticket, in no particular order (a copy).
  std::vector<platform::io::Guid> GetActiveUsers() const;
  // Removes the ticket of every user not in `keep`.
  void RevokeAllExcept(const std::unordered_set<platform::io::Guid>& keep);

 private:
  mutable std::mutex lock_;
  BiMap<multiplayer::ConnectionTicket, platform::io::Guid> tickets_;
};

}  // namespace relay
