#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/transport/NetPeer.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/DisconnectReason.h"

namespace platform::transport {

// Callbacks raised at once on the endpoint's owner thread (the thread that serves it, or
// its service thread), inside the call where the event arises: a service pass, or
// Accept()/Disconnect(). A peer's events come in order (its messages never precede its
// connect event, and nothing follows its disconnect event). A callback may call back into
// the transport (send, accept, disconnect). With a service thread, the callbacks run while
// that thread holds the endpoint's lock, so a callback must not wait for a lock that
// another thread holds while it calls into the transport. Received bytes are valid only
// during the callback.
struct ServerEvents {
  std::function<void(const std::shared_ptr<ConnectionRequest>&)> onConnectionRequest;
  std::function<void(const std::shared_ptr<NetPeer>&)> onPeerConnected;
  std::function<void(const std::shared_ptr<NetPeer>&, DisconnectReason,
                     std::span<const std::uint8_t> data)>
      onPeerDisconnected;
  std::function<void(const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> message,
                     std::uint8_t channel, DeliveryMethod method)>
      onMessageReceived;
};

struct ClientEvents {
  std::function<void(const std::shared_ptr<NetPeer>&)> onConnected;
  // ConnectionRejected carries the reject data; RemoteConnectionClose the kick data.
  std::function<void(DisconnectReason, std::span<const std::uint8_t> data)> onDisconnected;
  std::function<void(std::span<const std::uint8_t> message, std::uint8_t channel,
                     DeliveryMethod method)>
      onMessageReceived;
};

using DatagramTap = std::function<void(std::span<const std::uint8_t> datagram, const Endpoint& to)>;

}  // namespace platform::transport
