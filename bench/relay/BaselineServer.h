#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/transport/NetServer.h"

// The floor the relay is compared with: the same transport, no relay loop. It accepts every
// connection, answers a join with an area message, answers the echo RPC and forwards each
// custom event to the sender's area at once, on the one thread that serves the transport.
namespace bench {

class BaselineServer {
 public:
  BaselineServer();
  ~BaselineServer();
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  bool Start();
  void Stop();
  std::uint16_t LocalPort() const { return transport_.LocalPort(); }
  // The serving thread's id (for its CPU time).
  pid_t ThreadId() const { return threadId_.load(); }

 private:
  void Serve(std::stop_token stop);
  void OnConnected(const std::shared_ptr<platform::transport::NetPeer>& peer);
  void OnMessage(const std::shared_ptr<platform::transport::NetPeer>& peer,
                 std::span<const std::uint8_t> message, platform::transport::DeliveryMethod method);

  platform::transport::NetServer transport_;
  std::jthread thread_;
  int wakeFd_ = -1;
  std::atomic<pid_t> threadId_{0};
  // The serving thread's.
  std::uint16_t nextPlayer_ = 1;
  std::map<std::int32_t, std::uint16_t> players_;  // peer id -> player
  std::map<std::int32_t, std::uint16_t> areaOf_;   // peer id -> area
  std::map<std::uint16_t, std::vector<std::shared_ptr<platform::transport::NetPeer>>> areas_;
};

}  // namespace bench
