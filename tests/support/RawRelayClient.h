#pragma once

// A client of hand-built reliable-UDP packets of either dialect, for tests of admission at the
// packet level: one connect request it repeats byte for byte, the answers a client gives while
// it is still setting up, and pongs (right or guessed).
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/TestSupport.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "support/RelayTestClient.h"

namespace relay::testing {

// The connection time every RawClient's request carries.
inline constexpr std::int64_t kRawConnectTime = 638712345678901234;

// A client of hand-built packets: one connect request it repeats byte for byte.
class RawClient {
 public:
  using Bytes = transport_test::Bytes;
  using Dialect = platform::transport::Dialect;
  using PacketProperty = platform::transport::PacketProperty;

  RawClient(Dialect dialect, std::uint16_t port, const multiplayer::ConnectionTicket& ticket)
      : dialect_(dialect), port_(port) {
    platform::io::ByteWriter data;
    OptionsFor(ticket).Write(data);
    const auto target = platform::transport::Endpoint::Loopback4(port);
    request_.resize(platform::transport::ConnectRequestSize(target, data.Data().size()));
    platform::transport::WriteConnectRequest(dialect, request_, 0, kRawConnectTime, 7, target,
                                             data.Data());
  }

  // A client that sends `request`, another client's captured byte for byte, from a socket of
  // its own: on a free port of 127.0.0.1, or at `address` and `port` (see RawUdp).
  RawClient(Dialect dialect, std::uint16_t port, Bytes request)
      : dialect_(dialect), port_(port), request_(std::move(request)) {}
  RawClient(Dialect dialect, std::uint16_t port, Bytes request, std::uint32_t address,
            std::uint16_t localPort)
      : dialect_(dialect), port_(port), udp_(address, localPort), request_(std::move(request)) {}

  // Where its packets come from.
  platform::transport::Endpoint Self() const { return udp_.Self(); }
  // The request it sends, as it leaves.
  const Bytes& Request() const { return request_; }
  void SendRequest() { udp_.SendTo(port_, request_); }
  void Send(const Bytes& bytes) { udp_.SendTo(port_, bytes); }
  void SendSmall(PacketProperty kind, std::optional<std::uint8_t> second = std::nullopt) {
    Bytes bytes{platform::transport::EncodeProperty(dialect_, kind)};
    if (second) bytes.push_back(*second);
    Send(bytes);
  }
  // The next packet of `kind` (Merged containers opened), skipping the rest; an accept's
  // connection number is kept for the packets sent after it.
  std::optional<Bytes> WaitFor(PacketProperty kind) {
    const auto deadline = std::chrono::steady_clock::now() + transport_test::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = Receive();
      if (!d) return std::nullopt;
      for (auto& packet : Unpack(*d)) {
        if (Kind(packet) == PacketProperty::ConnectAccept) {
          if (const auto accept = platform::transport::ParseConnectAccept(packet))
            number_ = accept->connectionNumber;
        }
        if (Kind(packet) == kind) return packet;
      }
    }
    return std::nullopt;
  }
  // Pongs every ping and returns the first reliable message whose first byte is `code`.
  std::optional<Bytes> ServeUntilMessage(std::uint8_t code) {
    const auto deadline = std::chrono::steady_clock::now() + transport_test::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = Receive();
      if (!d) return std::nullopt;
      for (auto& packet : Unpack(*d)) {
        const auto kind = Kind(packet);
        if (kind == PacketProperty::ConnectAccept) {
          if (const auto accept = platform::transport::ParseConnectAccept(packet))
            number_ = accept->connectionNumber;
        } else if (kind == PacketProperty::Ping) {
          Pong(packet);
        } else if (kind == PacketProperty::Channeled) {
          const auto channeled = platform::transport::ParseChanneled(packet);
          if (channeled && !channeled->payload.empty() && channeled->payload[0] == code)
            return Bytes(channeled->payload.begin(), channeled->payload.end());
        } else if (kind == PacketProperty::ReliableMerged) {
          // 2.x packs small reliable messages: a u16 length before each.
          const Bytes items(packet.begin() + platform::transport::kChanneledHeaderSize,
                            packet.end());
          for (auto& item : Items(items, 0)) {
            if (!item.empty() && item[0] == code) return item;
          }
        }
      }
    }
    return std::nullopt;
  }
  // Bytes of the datagrams received so far.
  std::size_t Received() const { return received_; }
  void Pong(const Bytes& ping) {
    const auto sequence = platform::transport::ParsePing(ping);
    if (!sequence) return;
    Bytes pong(platform::transport::kPongSize);
    platform::transport::WritePong(dialect_, pong, number_, *sequence, 0);
    Send(pong);
  }
  // Sends the request and answers as a client still setting up, which missed the accept: our
  // ping and the probe after it are answered as a stranger's, which ends the connection
  // before anything reached the client. With `guess`, a pong to a ping not sent yet comes
  // first. False when an expected packet did not come.
  bool ConnectAndEndAsStranger(bool guess = false) {
    SendRequest();
    if (!WaitFor(PacketProperty::ConnectAccept)) return false;
    const auto ping = WaitFor(PacketProperty::Ping);
    if (!ping) return false;
    if (guess) PongAhead(*ping, 100);
    SendSmall(PacketProperty::PeerNotFound);
    if (!WaitFor(PacketProperty::PeerNotFound)) return false;
    SendSmall(PacketProperty::PeerNotFound, 1);
    return true;
  }
  // The reason byte of the refusal of the request, sent once more; none without one.
  std::optional<std::uint8_t> RefusalOfRequest() {
    SendRequest();
    const auto refusal = WaitFor(PacketProperty::Disconnect);
    if (!refusal) return std::nullopt;
    const auto parsed = platform::transport::ParseDisconnect(*refusal);
    if (!parsed || parsed->data.size() != 1) return std::nullopt;
    return parsed->data[0];
  }
  // A pong to the ping `ahead` sequences after `ping`, not sent yet: a guess.
  void PongAhead(const Bytes& ping, int ahead) {
    const auto sequence = platform::transport::ParsePing(ping);
    if (!sequence) return;
    Bytes pong(platform::transport::kPongSize);
    platform::transport::WritePong(dialect_, pong, number_,
                                   static_cast<std::uint16_t>((*sequence + ahead) % 32768), 0);
    Send(pong);
  }
  // Acknowledges sequence 0 of the ReliableOrdered channel.
  void AckFirstOrdered() {
    Bytes ack(platform::transport::kReliableAckSize);
    const std::array<std::uint8_t, 8> bits{1, 0, 0, 0, 0, 0, 0, 0};
    platform::transport::WriteAck(
        dialect_, ack, number_, 0,
        static_cast<std::uint8_t>(platform::transport::DeliveryMethod::ReliableOrdered), bits);
    Send(ack);
  }
  void SendDisconnect() {
    Bytes bye(platform::transport::kDisconnectHeaderSize);
    platform::transport::WriteDisconnect(dialect_, bye, number_, kRawConnectTime, {});
    Send(bye);
  }

 private:
  std::optional<Bytes> Receive() {
    auto d = udp_.Receive();
    if (d) received_ += d->size();
    return d;
  }
  std::optional<PacketProperty> Kind(const Bytes& packet) const {
    return packet.empty() ? std::nullopt : platform::transport::DecodeProperty(dialect_, packet[0]);
  }
  std::vector<Bytes> Unpack(const Bytes& datagram) const {
    if (Kind(datagram) != PacketProperty::Merged) return {datagram};
    return Items(datagram, 1);
  }
  // Length-prefixed items from `at` on.
  static std::vector<Bytes> Items(const Bytes& datagram, std::size_t at) {
    std::vector<Bytes> packets;
    while (at + 2 <= datagram.size()) {
      const std::size_t length = datagram[at] | static_cast<std::size_t>(datagram[at + 1]) << 8;
      at += 2;
      if (length == 0 || at + length > datagram.size()) break;
      packets.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                           datagram.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    return packets;
  }

  Dialect dialect_;
  std::uint16_t port_;
  transport_test::RawUdp udp_;
  Bytes request_;
  std::uint8_t number_ = 0;
  std::size_t received_ = 0;
};

}  // namespace relay::testing
