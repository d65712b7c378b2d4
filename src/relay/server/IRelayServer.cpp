#include "relay/server/IRelayServer.h"

namespace relay {

void IRelayServer::SendEachToAll(const std::vector<multiplayer::PlayerId>& targets,
                                 std::span<const BatchedMessage> messages,
                                 platform::transport::DeliveryMethod delivery) {
  platform::io::ByteWriter writer;
  for (const BatchedMessage& message : messages) {
    writer.Reset();
    writer.WriteBytes(message.bytes);
    if (message.except) {
      SendToAllExcept(targets, *message.except, writer, delivery);
    } else {
      SendToAll(targets, writer, delivery);
    }
  }
}

}  // namespace relay
