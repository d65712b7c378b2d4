/*
 * Forwards calls on a peer or a connection request to the NetHost that does the work. Both objects
 * hold the host only weakly, so they don't keep it alive: a forwarded call locks it for its own
 * duration and, once it is gone, does nothing or gives a fallback answer. Sending and asking for
 * queue room first try the host whose pass runs on this thread. The size limits and costs need no
 * host.
 */
#include "platform/transport/NetPeer.h"

#include "platform/transport/NetHost.h"
#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "platform/transport/wire/Limits.h"

namespace platform::transport {

NetPeer::NetPeer(HostKey, std::weak_ptr<NetHost> host, std::int32_t id, Endpoint remote,
                 Dialect dialect)
    : host_(std::move(host)), id_(id), remote_(remote), dialect_(dialect) {}

NetPeer::~NetPeer() = default;

bool NetPeer::Send(std::span<const std::uint8_t> data, DeliveryMethod method) {
  // A callback of the host's own service pass (the relay's whole send path) need not pin the
  // host: the pass keeps it alive, and taking the count costs two locked instructions a
  // message, which also wait for the message's stores to leave the store buffer.
  if (NetHost* serving = NetHost::ServingOnThisThread(); serving && serving->Owns(*this)) {
    return serving->Send(*this, data, method);
  }
  // Outside that pass the lock keeps the host alive until its Send returns; a host already gone
  // reads as a refused message.
  auto host = host_.lock();
  return host && host->Send(*this, data, method);
}

SendRoom NetPeer::QueueRoom() const {
  if (NetHost* serving = NetHost::ServingOnThisThread(); serving && serving->Owns(*this)) {
    return serving->QueueRoom(*this);
  }
  auto host = host_.lock();
  // The empty SendRoom is also what the host returns for a peer that is not connected.
  return host ? host->QueueRoom(*this) : SendRoom{};
}

// Zero means that no packet of the method can carry the size, not that it is free.
std::size_t NetPeer::QueuedCost(std::size_t size, DeliveryMethod method) {
  return NetHost::QueuedCost(size, method);
}

std::optional<std::size_t> NetPeer::MaxSinglePacketSize(DeliveryMethod method) {
  switch (method) {
    case DeliveryMethod::ReliableOrdered:
      // No single-packet limit, since EnqueueMessage splits larger messages; one needing more than
      // kMaxFragmentsPerMessage parts is still refused, and cuts the peer off.
      return std::nullopt;
    case DeliveryMethod::Unreliable:
      return kMaxUnreliablePayload;
    default:
      return kMaxChanneledPayload;
  }
}

void NetPeer::Disconnect(std::span<const std::uint8_t> data) {
  if (auto host = host_.lock()) host->Disconnect(*this, data);
}

int NetPeer::Mtu() const { return static_cast<int>(kMtu); }

ConnectionRequest::ConnectionRequest(HostKey, std::weak_ptr<NetHost> host, Endpoint remote,
                                     Dialect dialect)
    : host_(std::move(host)), remote_(remote), dialect_(dialect) {}

std::vector<std::uint8_t> ConnectionRequest::Data() const {
  auto host = host_.lock();
  return host ? host->RequestData(*this) : data_;
}

std::shared_ptr<NetPeer> ConnectionRequest::Accept() {
  auto host = host_.lock();
  return host ? host->Accept(*this) : nullptr;
}

void ConnectionRequest::Reject(std::span<const std::uint8_t> data) {
  if (auto host = host_.lock()) host->Reject(*this, data);
}

std::int64_t ConnectionRequest::ConnectTime() const {
  auto host = host_.lock();
  return host ? host->RequestConnectTime(*this) : connectTime_;
}

bool ConnectionRequest::IsAnswered() const {
  auto host = host_.lock();
  // Without a host no answer can be sent any more, so the request counts as settled.
  return host ? host->IsAnswered(*this) : true;
}

}  // namespace platform::transport
