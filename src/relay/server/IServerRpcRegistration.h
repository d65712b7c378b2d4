#pragma once

namespace relay {

class RpcRelayServer;

// A set of server RPC handlers: InitRpc installs them in the relay's handler table (keeping
// the RpcRelayServer to answer through), DeInitRpc takes them out again.
class IServerRpcRegistration {
 public:
  virtual ~IServerRpcRegistration() = default;
  virtual void InitRpc(RpcRelayServer& rpc) = 0;
  virtual void DeInitRpc() = 0;
};

// Base of the game's registrations; both operations stay abstract.
class ServerRpcRegistrationBase : public IServerRpcRegistration {
 public:
  void InitRpc(RpcRelayServer& rpc) override = 0;
  void DeInitRpc() override = 0;
};

}  // namespace relay
