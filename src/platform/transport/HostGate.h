#pragma once

namespace platform::transport {

// How the calls of other threads enter a host that a thread of its own serves
// (ServiceThread): the host passes each public call through its gate, when it has one.
class HostGate {
 public:
  // Before a call: false when the calling thread is the one serving the host (a callback),
  // which needs nothing; otherwise it waits for its turn and is true.
  virtual bool Enter() = 0;
  // After a call that Enter() let in: hands the datagrams the call built to the sockets and
  // lets the next one in.
  virtual void Leave() = 0;

 protected:
  ~HostGate() = default;
};

}  // namespace platform::transport
