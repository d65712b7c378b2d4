#pragma once

namespace platform::transport {

// Taken by the constructors of the handles a host gives out (NetPeer, ConnectionRequest), so
// that only the host's own code makes them, though std::make_shared needs them public.
class HostKey {
 private:
  friend class NetHost;
  friend class Handshake;
  HostKey() = default;
};

}  // namespace platform::transport
