#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"

namespace transport_test {

using Bytes = std::vector<std::uint8_t>;
using platform::transport::ConnectionRequest;
using platform::transport::DeliveryMethod;
using platform::transport::DisconnectReason;
using platform::transport::Endpoint;
using platform::transport::ManualClock;
using platform::transport::NetPeer;
using platform::transport::NetServer;
using platform::transport::ServerEvents;
using platform::transport::Threaded;
using platform::transport::TransportOptions;

// A server without sockets: datagrams go in through InjectDatagram, answers are captured by
// the tap, time moves only when the test says.
class Hostile : public ::testing::Test {
 protected:
  void Make(TransportOptions options = {}) {
    options.clock = clock;
    server = std::make_unique<Threaded<NetServer>>(options);
    ServerEvents events;
    events.onConnectionRequest = [this](const std::shared_ptr<ConnectionRequest>& r) {
      requests.push_back(r);
      if (answer) {
        answer(*r);
      } else if (autoAccept) {
        r->Accept();
      }
    };
    events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                       std::span<const std::uint8_t>) {
      reasons.push_back(reason);
    };
    events.onMessageReceived =
        [this](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> m, std::uint8_t,
               DeliveryMethod) { messages.emplace_back(m.begin(), m.end()); };
    server->SetEvents(events);
    server->SetDatagramTap([this](std::span<const std::uint8_t> d, const Endpoint& to) {
      sent.emplace_back(to, Bytes(d.begin(), d.end()));
    });
  }
  void SetUp() override { Make(); }
  // The server's stop sends through the tap, which writes into members declared later.
  void TearDown() override { server.reset(); }

  Endpoint Client(std::uint16_t port = 40000) { return Endpoint::Loopback4(port); }
  void Inject(const Bytes& d, const Endpoint& from) { server->InjectDatagram(d, from); }
  std::shared_ptr<NetPeer> Connect(const Endpoint& from, const std::string& first = "05") {
    Inject(Hex(transport_test::WithFirstByte(transport_test::kRequestV1, first)), from);
    auto peer = server->FirstPeer();
    sent.clear();
    return peer;
  }
  // The last 3-byte 1.x ping that went to `to`.
  std::optional<Bytes> PingSentTo(const Endpoint& to) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first == to && it->second.size() == 3 && it->second[0] == 0x03) return it->second;
    }
    return std::nullopt;
  }
  // A client's 1.x pong to `ping`.
  static Bytes PongTo(const Bytes& ping) {
    Bytes pong = Hex("04 00 00 f2 ef d8 8d 7e 29 dd 08");
    pong[1] = ping[1];
    pong[2] = ping[2];
    return pong;
  }
  // Connected and its address proven as a client proves it: by its pong to the server's
  // first ping, a ping interval after the accept (the default interval).
  std::shared_ptr<NetPeer> ConnectProven(const Endpoint& from) {
    auto peer = Connect(from);
    clock->Advance(1000);
    server->RunUpdate();
    const auto ping = PingSentTo(from);
    EXPECT_TRUE(ping) << "the server's first ping";
    if (ping) Inject(PongTo(*ping), from);
    sent.clear();
    return peer;
  }
  std::size_t BytesSentTo(const Endpoint& to) const {
    std::size_t total = 0;
    for (const auto& [e, d] : sent) {
      if (e == to) total += d.size();
    }
    return total;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Threaded<NetServer>> server;
  bool autoAccept = true;
  // Answers each request inside the event instead of autoAccept, when set.
  std::function<void(ConnectionRequest&)> answer;
  std::vector<std::shared_ptr<ConnectionRequest>> requests;
  std::vector<DisconnectReason> reasons;
  std::vector<Bytes> messages;
  std::vector<std::pair<Endpoint, Bytes>> sent;
};

}  // namespace transport_test
