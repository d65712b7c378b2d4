#pragma once

#include <span>
#include <vector>

#include "relay/server/IRelayServer.h"
#include "relay/server/IServerRpcRegistration.h"
#include "relay/server/ServerEventHandlerTable.h"

namespace multiplayer {
class RelaySerializer;
}

namespace relay {

// Where the relay meets the server RPC registrations: constructing it calls InitRpc on each
// registration in order, Dispose calls DeInitRpc from the last to the first.
class RpcRelayServer {
 public:
  RpcRelayServer(IRelayServer& relayServer, ServerEventHandlerTable& handlers,
                 multiplayer::RelaySerializer& serializer,
                 std::span<IServerRpcRegistration* const> registrations);
  ~RpcRelayServer();
  RpcRelayServer(const RpcRelayServer&) = delete;
  RpcRelayServer& operator=(const RpcRelayServer&) = delete;

  IRelayServer& RelayServer() const { return relayServer_; }
  // The relay's handler table, where registrations install their handlers.
  ServerEventHandlerTable& ServerEventHandlers() const { return handlers_; }
  multiplayer::RelaySerializer& Serializer() const { return serializer_; }

  // Idempotent.
  void Dispose();

 private:
  IRelayServer& relayServer_;
  ServerEventHandlerTable& handlers_;
  multiplayer::RelaySerializer& serializer_;
  std::vector<IServerRpcRegistration*> registrations_;
  bool disposed_ = false;
};

}  // namespace relay
