/*
 * Keeps its own copy of the registration list, so that disposal can undo what construction set up.
 */
#include "relay/server/RpcRelayServer.h"

namespace relay {

RpcRelayServer::RpcRelayServer(IRelayServer& relayServer, ServerEventHandlerTable& handlers,
                               multiplayer::RelaySerializer& serializer,
                               std::span<IServerRpcRegistration* const> registrations)
    : relayServer_(relayServer),
      handlers_(handlers),
      serializer_(serializer),
      registrations_(registrations.begin(), registrations.end()) {
  // Comes after every member is set, because InitRpc receives this object and may use its
  // accessors.
  for (IServerRpcRegistration* registration : registrations_) registration->InitRpc(*this);
}

RpcRelayServer::~RpcRelayServer() { Dispose(); }

void RpcRelayServer::Dispose() {
  // Lets the destructor follow an explicit Dispose harmlessly.
  if (disposed_) return;
  disposed_ = true;
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) (*it)->DeInitRpc();
}

}  // namespace relay
