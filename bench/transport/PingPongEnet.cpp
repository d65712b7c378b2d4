/*
 * Plays ping-pong over ENet: the server half echoes the packets it receives, and the load half
 * keeps one stamped message in flight per connected peer and times the echoes. Each load thread
 * owns one host and its peer states, which ENet events reach through the peer's data pointer, so
 * the threads need no lock among themselves beyond the gate. The library is initialized before the
 * slices start and deinitialized once their results are in.
 */
#include <enet/enet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "PingPong.h"

namespace bench {

namespace {

enet_uint32 FlagsOf(Mode mode) { return mode == Mode::Unreliable ? 0 : ENET_PACKET_FLAG_RELIABLE; }

// The send time doubles as the identity of the message in flight: an echo counts only if it
// carries this very stamp.
struct PeerState {
  std::int64_t sentNs = 0;
  bool connected = false;
};

// Overwrites the stamp, so the echo of an earlier message no longer matches. The packet copies the
// stack buffer, and the send only queues it: it leaves when the host is next serviced or flushed.
void SendOne(ENetPeer* peer, PeerState& state, Mode mode) {
  std::uint8_t message[kMessageSize] = {};
  state.sentNs = NowNs();
  std::memcpy(message, &state.sentNs, sizeof(state.sentNs));
  enet_peer_send(peer, 0, enet_packet_create(message, sizeof(message), FlagsOf(mode)));
}

// One load thread's clients: the peers of one host, which only this thread serves.
LoadResult RunEnetSlice(const Settings& s, Mode mode, int count, LoadGate& gate) {
  ENetHost* host = enet_host_create(nullptr, static_cast<size_t>(count), 1, 0, 0);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = s.port;
  std::vector<ENetPeer*> peers;
  // Sized once and never grown, because each peer keeps a raw pointer to its element.
  std::vector<PeerState> states(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ENetPeer* peer = enet_host_connect(host, &address, 1, 0);
    peer->data = &states[static_cast<std::size_t>(i)];
    peers.push_back(peer);
  }
  LoadResult result;
  result.rttMicros.reserve(2'000'000);
  const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ENetEvent event;
  // Handles one event per call and gives up after 20 s; the slice then runs with the peers that
  // did connect.
  while (result.connected < count && std::chrono::steady_clock::now() < connectDeadline) {
    if (enet_host_service(host, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
      static_cast<PeerState*>(event.peer->data)->connected = true;
      result.connected++;
    }
  }
  const std::int64_t endNs = gate.Arrive();
  const std::int64_t cpuStartNs = ThreadCpuNs();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (states[i].connected) SendOne(peers[i], states[i], mode);
  }
  std::int64_t lastCheck = NowNs();
  while (NowNs() < endNs) {
    int n = enet_host_service(host, &event, 1);
    while (n > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        auto* state = static_cast<PeerState*>(event.peer->data);
        std::int64_t sent = 0;
        if (event.packet->dataLength == kMessageSize) {
          std::memcpy(&sent, event.packet->data, sizeof(sent));
        }
        // Say a message stamped 5.0 s is resent at 6.1 s: its late echo still carries 5.0 and is
        // ignored, so one peer never gets two messages going. A packet of the wrong size leaves 0
        // here and fails the same test.
        if (sent == state->sentNs) {
          result.rttMicros.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
          result.roundTrips++;
          SendOne(event.peer, *state, mode);
        }
        enet_packet_destroy(event.packet);
      }
      n = enet_host_check_events(host, &event);
    }
    enet_host_flush(host);
    const auto now = NowNs();
    // Reliable packets are resent by ENet itself. With a scan every 100 ms, a lost unreliable
    // message is replaced roughly 1.0 to 1.1 s after it was sent.
    if (mode == Mode::Unreliable && now - lastCheck > 100'000'000) {
      lastCheck = now;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (states[i].connected && now - states[i].sentNs > 1'000'000'000) {
          result.resent++;
          SendOne(peers[i], states[i], mode);
        }
      }
    }
  }
  result.seconds = static_cast<double>(NowNs() - gate.StartNs()) / 1e9;
  result.busiestThreadCpu = static_cast<double>(ThreadCpuNs() - cpuStartNs) / 1e9;
  for (auto* peer : peers) enet_peer_reset(peer);
  enet_host_destroy(host);
  return result;
}

}  // namespace

void RunEnetServer(std::uint16_t port, int controlFd, int reportFd, int maxPeers) {
  enet_initialize();
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = port;
  ENetHost* host = enet_host_create(&address, static_cast<size_t>(maxPeers), 1, 0, 0);
  if (!host) _exit(4);
  for (;;) {
    // A zero timeout only peeks at the pipe; the loop does its waiting in the 1 ms service call
    // below.
    pollfd p{controlFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char command = 0;
      if (read(controlFd, &command, 1) != 1 || command == 'q') break;
      const long kb = ResidentKb();
      if (write(reportFd, &kb, sizeof(kb)) != sizeof(kb)) break;
    }
    ENetEvent event;
    int n = enet_host_service(host, &event, 1);
    while (n > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        // Copies the payload before the received packet is destroyed, and keeps the reliable flag
        // so the echo travels the way the message came.
        enet_peer_send(event.peer, 0,
                       enet_packet_create(event.packet->data, event.packet->dataLength,
                                          event.packet->flags & ENET_PACKET_FLAG_RELIABLE));
        enet_packet_destroy(event.packet);
      }
      n = enet_host_check_events(host, &event);
    }
    enet_host_flush(host);
  }
  enet_host_destroy(host);
  enet_deinitialize();
}

LoadResult RunEnetLoad(const Settings& s, Mode mode, const std::function<void()>& connected) {
  enet_initialize();
  LoadResult result = RunSliced(s, connected, [&s, mode](int count, LoadGate& gate) {
    return RunEnetSlice(s, mode, count, gate);
  });
  enet_deinitialize();
  return result;
}

}  // namespace bench
