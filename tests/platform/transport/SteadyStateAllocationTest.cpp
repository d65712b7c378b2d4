#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/Packets.h"

// Counts heap allocations made on the thread that enables counting, so the test can assert
// that the receive and send paths allocate nothing once warm.
namespace {
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;
}  // namespace

// These replace the global allocation functions; malloc/free pair up behind them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace platform::transport {
namespace {

TEST(SteadyState, ReceiveAndSendPathsAllocateNothingOnceWarm) {
  auto clock = std::make_shared<ManualClock>();
  TransportOptions options;
  options.clock = clock;
  // Declared before the server: its destructor still sends (the disconnects) through the tap.
  std::size_t sentBytes = 0;
  // The server's last ping, which the client answers: its pong proves the client's address.
  std::array<std::uint8_t, 3> ping{};
  bool pinged = false;
  Threaded<NetServer> server(options);
  std::shared_ptr<NetPeer> peer;
  std::size_t delivered = 0;
  ServerEvents events;
  events.onConnectionRequest = [&](const std::shared_ptr<ConnectionRequest>& r) {
    peer = r->Accept();
  };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t>,
                                 std::uint8_t, DeliveryMethod) { ++delivered; };
  server.SetEvents(events);
  server.SetDatagramTap([&](std::span<const std::uint8_t> d, const Endpoint&) {
    sentBytes += d.size();
    if (d.size() == ping.size() && d[0] == 0x03) {
      std::copy(d.begin(), d.end(), ping.begin());
      pinged = true;
    }
  });
  const Endpoint client = Endpoint::Loopback4(40000);
  server.InjectDatagram(transport_test::Hex(transport_test::kRequestV1), client);
  ASSERT_TRUE(peer);

  std::array<std::uint8_t, 64> message{};
  std::array<std::uint8_t, 256> datagram{};
  std::uint16_t clientSequence = 0;
  // One exchange: the client's Merged datagram (a ReliableOrdered message, an Unreliable one
  // and the ack of everything the server sent so far), then the server's echo and update.
  auto exchange = [&](std::uint16_t serverSent) {
    if (pinged) {
      pinged = false;
      std::array<std::uint8_t, kPongSize> pong{};
      WritePong(Dialect::V1, pong, 0, static_cast<std::uint16_t>(ping[1] | ping[2] << 8), 1);
      server.InjectDatagram(pong, client);
    }
    std::size_t size = 1;
    datagram[0] = 0x0c;
    std::array<std::uint8_t, 32> packet{};
    auto put = [&](std::size_t length) {
      datagram[size] = static_cast<std::uint8_t>(length);
      datagram[size + 1] = 0;
      std::copy_n(packet.begin(), length, datagram.begin() + static_cast<std::ptrdiff_t>(size + 2));
      size += 2 + length;
    };
    WriteChanneledHeader(Dialect::V1, PacketProperty::Channeled, packet, 0, clientSequence, 2);
    put(4 + 8);
    clientSequence = static_cast<std::uint16_t>((clientSequence + 1) % kMaxSequence);
    packet[0] = 0x00;
    put(1 + 8);
    if (serverSent > 0) {
      const std::uint16_t last = static_cast<std::uint16_t>(serverSent - 1);
      const std::uint16_t start = last >= kWindowSize ? last - kWindowSize + 1 : 0;
      std::array<std::uint8_t, 8> bits{};
      for (int s = start; s <= last; ++s) bits[(s % kWindowSize) / 8] |= 1 << (s % 8);
      WriteAck(Dialect::V1, packet, 0, start, 2, bits);
      put(kReliableAckSize);
    }
    server.InjectDatagram({datagram.data(), size}, client);
    peer->Send(message, DeliveryMethod::ReliableOrdered);
    peer->Send(message, DeliveryMethod::Unreliable);
    server.RunUpdate();
  };

  // The counter itself works.
  tCounting = true;
  auto probe = std::make_unique<int>(1);
  tCounting = false;
  ASSERT_EQ(tAllocations, 1u);
  tAllocations = 0;

  std::uint16_t serverSent = 0;
  for (int i = 0; i < 300; ++i) exchange(serverSent++);
  tCounting = true;
  for (int i = 0; i < 1000; ++i) exchange(serverSent++);
  tCounting = false;
  EXPECT_EQ(tAllocations, 0u);
  EXPECT_EQ(delivered, 2600u);
  EXPECT_GT(sentBytes, 0u);
  EXPECT_EQ(server.Statistics().packetsDropped, 0u);
}

}  // namespace
}  // namespace platform::transport
