#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/logging/Logger.h"
#include "relay/server/IServerRpcRegistration.h"
#include "relay/server/ServerEventHandlerTable.h"
#include "talvor/server/ITalvorServerPort.h"
#include "talvor/server/TalvorRpcCodes.h"
#include "talvor/server/TalvorRpcHandler.h"

namespace talvor::server {

// Installs the game's handler in the relay's slots 150 to 155. The relay's
// server state is built together with the RPC relay, so the port is bound
// after construction; a message that arrives before that is dropped.
class TalvorServerRpcRegistration : public relay::ServerRpcRegistrationBase {
 public:
  explicit TalvorServerRpcRegistration(platform::logging::Logger logger);

  void BindPort(ITalvorServerPort& port);
  void InitRpc(relay::RpcRelayServer& rpc) override;
  void DeInitRpc() override;

  // The code the chant system writes.
  static constexpr TalvorRpcCode FirstCode() { return kTalvorRpcCodes[0]; }
  TalvorRpcHandler* Handler() const { return handler_.get(); }

 private:
  platform::logging::Logger logger_;
  relay::RpcRelayServer* rpc_ = nullptr;
  std::unique_ptr<TalvorRpcHandler> handler_;
  // The handlers this registration added, to take out exactly those again.
  std::vector<std::pair<TalvorRpcCode, relay::ServerEventHandlerTable::Token>> tokens_;
};

}  // namespace talvor::server
