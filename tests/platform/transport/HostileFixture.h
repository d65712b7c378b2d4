#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Vectors.h"
#include "platform/transport/NetServer.h"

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
using platform::transport::TransportOptions;

// A server without sockets: datagrams go in through InjectDatagram, answers are captured by
// the tap, time moves only when the test says.
class Hostile : public ::testing::Test {
 protected:
  void Make(TransportOptions options = {}) {
    options.clock = clock;
    server = std::make_unique<NetServer>(options);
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
  std::size_t BytesSentTo(const Endpoint& to) const {
    std::size_t total = 0;
    for (const auto& [e, d] : sent) {
      if (e == to) total += d.size();
    }
    return total;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<NetServer> server;
  bool autoAccept = true;
  // Answers each request inside the event instead of autoAccept, when set.
  std::function<void(ConnectionRequest&)> answer;
  std::vector<std::shared_ptr<ConnectionRequest>> requests;
  std::vector<DisconnectReason> reasons;
  std::vector<Bytes> messages;
  std::vector<std::pair<Endpoint, Bytes>> sent;
};

}  // namespace transport_test
