#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/transport/NetHost.h"

namespace platform::transport {

// Serves one host on a thread of its own, for tests, tools and load clients (the relay
// serves its endpoint on its own thread; nothing of the server links this). The thread holds the
// gate's mutex while it serves; a call from another thread takes the mutex and, before it lets go,
// hands the datagrams it built to the sockets. A call on the service thread itself (from a
// callback) takes nothing. Sends queued by other threads leave with the next update, or at once
// after Wake().
class ServiceThread final : public NetHost::Gate {
 public:
  explicit ServiceThread(NetHost& host) : host_(host) {}
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Once the host's sockets are open: installs the gate and starts the thread. True when it
  // runs (already, or now); false, with the host closed and its LastError() set, when it
  // cannot start.
  bool Start();
  // Ends the thread; the gate stays, so that later calls still take their turn.
  void Stop();
  // Serves the queued sends now instead of at the next update.
  void Wake();

  bool Enter() override;
  void Leave() override;

 private:
  void Loop(std::stop_token stop);

  NetHost& host_;
  std::mutex mutex_;
  std::atomic<std::thread::id> threadId_{};
  std::jthread thread_;
  // eventfd that wakes the thread for sends queued by other threads.
  int wakeFd_ = -1;
};

}  // namespace platform::transport
