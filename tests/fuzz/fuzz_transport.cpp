// Drives the transport's receive path without sockets: a server on a manual clock with one
// connected peer (1.x or 2.x numbering, chosen by the first input byte) is fed a sequence of
// records, each one of: a datagram from the peer, a datagram from a stranger, a clock step
// with a logic update, or a send by the server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/QuietLogs.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetServer.h"

namespace {

using namespace platform::transport;

const std::uint8_t kRequest[] = {0x05, 0x0d, 0x00, 0x00, 0x00, 0xf2, 0xef, 0xd8, 0x8d, 0x7e, 0x29,
                                 0xdd, 0x08, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x23, 0x5a,
                                 0x7f, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x10, 0x00, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x00, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::QuietLogsOnce();
  if (size < 1) return 0;

  auto clock = std::make_shared<ManualClock>();
  TransportOptions options;
  options.clock = clock;
  options.maxReassemblyBytesPerPeer = 256 * 1024;
  options.maxReassemblyBytesTotal = 512 * 1024;
  NetServer server(options);
  std::shared_ptr<NetPeer> peer;
  std::size_t delivered = 0;
  ServerEvents events;
  events.onConnectionRequest = [&](const std::shared_ptr<ConnectionRequest>& r) {
    auto accepted = r->Accept();
    if (accepted) peer = accepted;
  };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod) {
    // Touch every delivered byte so out-of-bounds spans are caught.
    for (auto b : m) delivered += b;
  };
  server.SetEvents(events);

  const Endpoint client = Endpoint::Loopback4(40000);
  std::vector<std::uint8_t> request(std::begin(kRequest), std::end(kRequest));
  if (data[0] & 1) request[0] = 0x06;
  server.InjectDatagram(request, client);

  std::size_t pos = 1;
  std::uint16_t stranger = 1;
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    std::size_t length = 0;
    if (pos + 2 <= size) {
      length = static_cast<std::size_t>(data[pos] | (data[pos + 1] << 8));
      pos += 2;
    }
    if (length > size - pos) length = size - pos;
    const std::span<const std::uint8_t> body(data + pos, length);
    pos += length;
    switch (op % 4) {
      case 0:
        server.InjectDatagram(body, client);
        break;
      case 1:
        server.InjectDatagram(body, Endpoint::Loopback4(stranger++));
        break;
      case 2:
        clock->Advance(static_cast<std::int64_t>(op) * 8);
        server.RunUpdate();
        break;
      case 3:
        if (peer) peer->Send(body, static_cast<DeliveryMethod>((op >> 2) % 5));
        server.RunUpdate();
        break;
    }
  }
  return delivered == static_cast<std::size_t>(-1) ? 1 : 0;
}
