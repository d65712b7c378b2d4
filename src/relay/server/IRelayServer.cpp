#include "relay/server/IRelayServer.h"

namespace relay {

void IRelayServer::SendEachToAll(const std::vector<multiplayer::PlayerId>& targets,
                                 std::span<const BatchedMessage> messages,
                                 platform::transport::DeliveryMethod delivery) {
  // The relay thread's, and kept: a batch allocates nothing once the writer has grown.
  thread_local platform::io::ByteWriter writer;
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
