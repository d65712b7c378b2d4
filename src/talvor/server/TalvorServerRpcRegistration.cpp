#include "talvor/server/TalvorServerRpcRegistration.h"

#include "relay/RpcRelayServer.h"
#include "relay/ServerEventHandlerTable.h"

namespace talvor::server {

TalvorServerRpcRegistration::TalvorServerRpcRegistration(platform::logging::Logger logger)
    : logger_(std::move(logger)) {}

void TalvorServerRpcRegistration::BindPort(ITalvorServerPort& port) {
  handler_ = std::make_unique<TalvorRpcHandler>(port, logger_);
}

void TalvorServerRpcRegistration::InitRpc(relay::RpcRelayServer& rpc) {
  rpc_ = &rpc;
  for (TalvorRpcCode code : kTalvorRpcCodes) {
    rpc.ServerEventHandlers().Add(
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
  }
}

void TalvorServerRpcRegistration::DeInitRpc() {
  if (rpc_ == nullptr) return;
  for (TalvorRpcCode code : kTalvorRpcCodes) {
    rpc_->ServerEventHandlers().Clear(static_cast<multiplayer::RelayMessageCode>(code));
  }
  rpc_ = nullptr;
}

}  // namespace talvor::server
