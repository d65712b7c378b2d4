/*
 * Connects the relay's event slots to one TalvorRpcHandler. InitRpc adds a forwarding handler per
 * game code and keeps its token, and DeInitRpc uses those tokens to remove them.
 */
#include "talvor/server/TalvorServerRpcRegistration.h"

#include "relay/server/RpcRelayServer.h"
#include "relay/server/ServerEventHandlerTable.h"

namespace talvor::server {

TalvorServerRpcRegistration::TalvorServerRpcRegistration(platform::logging::Logger logger)
    : logger_(std::move(logger)) {}

void TalvorServerRpcRegistration::BindPort(ITalvorServerPort& port) {
  // The forwarding handlers look up handler_ on each message, so the port can be bound after
  // InitRpc. Binding again replaces the handler and loses its open votes.
  handler_ = std::make_unique<TalvorRpcHandler>(port, logger_);
}

void TalvorServerRpcRegistration::InitRpc(relay::RpcRelayServer& rpc) {
  rpc_ = &rpc;
  tokens_.clear();
  for (TalvorRpcCode code : kTalvorRpcCodes) {
    // The lambda captures this, so DeInitRpc has to run before this object is destroyed.
    const auto token = rpc.ServerEventHandlers().Add(
        static_cast<multiplayer::RelayMessageCode>(code),
        [this](relay::IRelayServerNetworkThreadContext&,
               const multiplayer::ServerEventHeader& header, platform::io::ByteReader& reader) {
          if (!handler_) {
            logger_.Warning("Game RPC {EventCode} from player {PlayerId} before start; dropped",
                            static_cast<int>(header.eventCode), header.sender);
            return;
          }
          handler_->Handle(static_cast<std::uint8_t>(header.eventCode), header.sender, reader);
        });
    tokens_.emplace_back(code, token);
  }
}

void TalvorServerRpcRegistration::DeInitRpc() {
  // Makes a call without InitRpc, or a second call, do nothing.
  if (rpc_ == nullptr) return;
  // Only this registration's handlers go: others combined into the same slots stay.
  for (const auto& [code, token] : tokens_) {
    rpc_->ServerEventHandlers().Remove(static_cast<multiplayer::RelayMessageCode>(code), token);
  }
  tokens_.clear();
  rpc_ = nullptr;
}

}  // namespace talvor::server
