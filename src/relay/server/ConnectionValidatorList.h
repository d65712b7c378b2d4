#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/DisconnectedReason.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/Guid.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "relay/server/RelayEvent.h"

namespace relay {

// A request that admission let through on a ticket a connection gave back: that connection's
// handshake replaced the ticket the request carries, so the user is known from the admission
// and holds `held` now. Validators that check the ticket accept the user through `held`.
struct GivenBackTicket {
  platform::io::Guid user;
  multiplayer::ConnectionTicket held;
};

// A connection validator: asked at admission with the client's connection data and the
// transport's request; returns false to refuse, putting the refusal's reason into `reason`.
using CanConnectDelegate =
    std::function<bool(const multiplayer::RelayConnectionOptions& options,
                       const platform::transport::ConnectionRequest& request,
                       std::optional<multiplayer::DisconnectedReason>& reason)>;

// The validators admission runs in list order until the first refusal. Changed by hosted
// services before the relay starts and after it stopped; safe from any thread anyway.
class ConnectionValidatorList {
 public:
  // Appends to the end of the list.
  RelayEventToken Add(CanConnectDelegate validator);
  void Remove(RelayEventToken token);
  std::size_t Count() const;
  // The validators in order, copied so that admission runs them without the lock.
  std::vector<CanConnectDelegate> Snapshot() const;

 private:
  struct Entry {
    RelayEventToken token;
    CanConnectDelegate validator;
  };
  mutable std::mutex mutex_;
  RelayEventToken lastToken_ = 0;
  std::vector<Entry> validators_;
};

}  // namespace relay
