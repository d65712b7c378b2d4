#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Endpoint.h"
#include "platform/transport/wire/HostKey.h"

namespace platform::transport {

class NetHost;
class NetPeer;

// A client's pending connect request. It may be answered later (on the endpoint's owner
// thread, or any thread when the endpoint has a service thread), once; a
// repeated request from the client updates this object instead of raising a second event.
class ConnectionRequest {
 public:
  ConnectionRequest(HostKey, std::weak_ptr<NetHost> host, Endpoint remote, Dialect dialect);

  const Endpoint& RemoteEndPoint() const { return remote_; }
  Dialect WireDialect() const { return dialect_; }
  // A copy of the application data of the latest request (the bytes after the address).
  std::vector<std::uint8_t> Data() const;
  // The client's connection time of the latest request: its repeats carry the same one.
  std::int64_t ConnectTime() const;

  // Creates the peer, sends ConnectAccept and raises peer-connected inside this call. Null
  // when the request was already answered or the endpoint stopped; also null when maxPeers
  // connections are live (peers whose connection ended give their place up), and the request
  // then stays unanswered, so that it can still be rejected with a reason.
  std::shared_ptr<NetPeer> Accept();
  // Sends a Disconnect carrying `data` (typically one reason byte), repeated until the client
  // confirms or the timeout passes (while the endpoint keeps fewer than maxRefusals
  // refusals; past that it is sent once). No event is raised and no peer budget is used.
  void Reject(std::span<const std::uint8_t> data);
  bool IsAnswered() const;

 private:
  friend class NetHost;
  friend class Handshake;

  std::weak_ptr<NetHost> host_;
  const Endpoint remote_;
  const Dialect dialect_;
  // The host's state (owner thread).
  std::vector<std::uint8_t> data_;
  std::int64_t connectTime_ = 0;
  std::uint8_t connectionNumber_ = 0;
  std::int32_t remoteId_ = 0;
  bool answered_ = false;
};

}  // namespace platform::transport
