#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "TestSupport.h"
#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/Clock.h"

namespace transport_test {

// A server served by the test's own thread on a manual clock, and a bare socket (client) that
// has connected to it with a 1.x request: the server accepted it as `peer` and its accept has
// been read. The last disconnect's reason is kept.
class ServedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    options.clock = clock;
    server = std::make_unique<platform::transport::NetServer>(options);
    platform::transport::ServerEvents events;
    events.onConnectionRequest =
        [this](const std::shared_ptr<platform::transport::ConnectionRequest>& r) {
          peer = r->Accept();
        };
    events.onPeerDisconnected = [this](const std::shared_ptr<platform::transport::NetPeer>&,
                                       platform::transport::DisconnectReason reason,
                                       std::span<const std::uint8_t>) {
      disconnectReason = reason;
    };
    server->SetEvents(events);
    ASSERT_TRUE(server->Start(0)) << server->LastError();
    Deliver(Hex(kRequestV1));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(client.Receive()) << "the accept";
  }
  void TearDown() override { server.reset(); }

  // Sends the datagram to the server and serves it once it is there.
  void Deliver(const Bytes& datagram) {
    client.SendTo(server->LocalPort(), datagram);
    pollfd p{server->SocketFds()[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kDeadline.count() * 1000)), 1);
    server->Service();
  }
  // The client's 1.x pong to the server's `ping`, which proves its address.
  void DeliverPongTo(const Bytes& ping) {
    Deliver({0x04, ping[1], ping[2], 0xf2, 0xef, 0xd8, 0x8d, 0x7e, 0x29, 0xdd, 0x08});
  }
  // A service pass that updates every peer: the update period has passed on its clock.
  void UpdateAfter(int ms) {
    clock->Advance(ms);
    server->Service();
  }

  std::shared_ptr<platform::transport::ManualClock> clock =
      std::make_shared<platform::transport::ManualClock>();
  platform::transport::TransportOptions options;
  std::unique_ptr<platform::transport::NetServer> server;
  std::shared_ptr<platform::transport::NetPeer> peer;
  std::optional<platform::transport::DisconnectReason> disconnectReason;
  RawUdp client;
};

}  // namespace transport_test
