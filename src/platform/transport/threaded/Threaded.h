#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/ServiceThread.h"

namespace platform::transport {

// A NetServer or NetClient served by a thread of its own (ServiceThread), for tests, tools
// and load clients: every member may then be called from any thread, the handles' (NetPeer,
// ConnectionRequest) included, and events are raised on the service thread. Sends leave with
// the next 15 ms update, or at once after Wake().
template <typename Base>
class Threaded final : public Base {
  static constexpr bool kServer = std::is_same_v<Base, NetServer>;
  static_assert(kServer || std::is_same_v<Base, NetClient>);

 public:
  explicit Threaded(TransportOptions options = {})
      : Base(std::move(options)), thread_(this->Host()) {}
  // The thread ends before the endpoint stops.
  ~Threaded() { Stop(); }

  // As NetServer::Start, then starts the service thread.
  bool Start(std::uint16_t port) requires kServer { return Base::Start(port) && thread_.Start(); }
  // As NetClient::Connect, the service thread started once the socket is open.
  bool Connect(const Endpoint& server, std::span<const std::uint8_t> data,
               std::uint16_t localPort = 0) requires(!kServer) {
    return this->Open(server.family, localPort) && thread_.Start() && this->Request(server, data);
  }
  // Ends the service thread, then stops as the endpoint does. Not from inside a callback.
  void Stop() {
    thread_.Stop();
    Base::Stop();
  }
  // Serves the queued sends now instead of at the next update.
  void Wake() { thread_.Wake(); }

 private:
  ServiceThread thread_;
};

}  // namespace platform::transport
