#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "multiplayer/RelayMessageCode.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/DisconnectReason.h"

namespace relay::testing {

using namespace std::chrono_literals;

// How long a test waits for something that must happen.
inline constexpr std::chrono::milliseconds kDefaultWait = 5000ms;

// One received relay message: the whole bytes, code first, and how it was sent.
struct ReceivedMessage {
  std::vector<std::uint8_t> bytes;
  platform::transport::DeliveryMethod delivery =
      platform::transport::DeliveryMethod::ReliableOrdered;

  multiplayer::RelayMessageCode Code() const {
    return static_cast<multiplayer::RelayMessageCode>(bytes.empty() ? 0 : bytes[0]);
  }
};

// How the connection ended: the transport's reason and the data the server sent with its
// reject or disconnect (a DisconnectedReason byte for the relay).
struct ClientDisconnect {
  platform::transport::DisconnectReason reason =
      platform::transport::DisconnectReason::ConnectionFailed;
  std::vector<std::uint8_t> data;
};

// A game client on our transport's client side, talking the relay protocol to a server on
// loopback. Every wait takes a deadline and returns empty when it passes.
class RelayTestClient {
 public:
  RelayTestClient();
  ~RelayTestClient();
  RelayTestClient(const RelayTestClient&) = delete;
  RelayTestClient& operator=(const RelayTestClient&) = delete;

  // Sends the connect request carrying `options` (21 bytes) to 127.0.0.1:port.
  bool Connect(std::uint16_t port, const multiplayer::RelayConnectionOptions& options);
  // Sends a connect request carrying `data` as it stands (for malformed connection data).
  bool ConnectRaw(std::uint16_t port, std::span<const std::uint8_t> data);

  // The handshake (255), removed from the inbox; its PlayerId becomes Id().
  std::optional<multiplayer::HandshakeMessage> WaitForHandshake(
      std::chrono::milliseconds wait = kDefaultWait);
  // The first received message with `code`, removed from the inbox.
  std::optional<ReceivedMessage> WaitForMessage(multiplayer::RelayMessageCode code,
                                                std::chrono::milliseconds wait = kDefaultWait);
  // The first received message that `match` accepts, removed from the inbox.
  std::optional<ReceivedMessage> WaitForMessage(
      const std::function<bool(const ReceivedMessage&)>& match,
      std::chrono::milliseconds wait = kDefaultWait);
  // The end of the connection (reject, kick, timeout).
  std::optional<ClientDisconnect> WaitForDisconnect(std::chrono::milliseconds wait = kDefaultWait);

  bool Send(std::span<const std::uint8_t> message,
            platform::transport::DeliveryMethod delivery =
                platform::transport::DeliveryMethod::ReliableOrdered);
  bool Send(const platform::io::ByteWriter& writer,
            platform::transport::DeliveryMethod delivery =
                platform::transport::DeliveryMethod::ReliableOrdered) {
    return Send(writer.Data(), delivery);
  }
  // 254 with the claimed PlayerId (Id() unless given).
  bool SendJoinArea(multiplayer::AreaId area,
                    std::optional<multiplayer::PlayerId> claimed = std::nullopt);
  bool SendLeaveArea(std::optional<multiplayer::PlayerId> claimed = std::nullopt);
  // A custom relay event: code, header (sender Id() unless given) and payload.
  bool SendCustomEvent(std::uint8_t code, multiplayer::RelayEventTarget target,
                       std::span<const std::uint8_t> payload,
                       std::span<const multiplayer::PlayerId> targets = {},
                       std::optional<multiplayer::PlayerId> sender = std::nullopt);

  // Removes and returns everything received so far.
  std::vector<ReceivedMessage> TakeAll();
  // How many messages with `code` wait in the inbox.
  std::size_t CountInInbox(multiplayer::RelayMessageCode code) const;

  // Sends the transport's disconnect (no data) and stops the client.
  void Disconnect();
  bool IsConnected() const;
  multiplayer::PlayerId Id() const { return id_; }
  platform::transport::Threaded<platform::transport::NetClient>& Transport() { return client_; }

 private:
  mutable std::mutex mutex_;  // guards inbox_ and disconnect_
  std::condition_variable changed_;
  std::deque<ReceivedMessage> inbox_;
  std::optional<ClientDisconnect> disconnect_;
  multiplayer::PlayerId id_;
  platform::transport::Threaded<platform::transport::NetClient> client_;
};

// A valid connection data for `ticket`.
multiplayer::RelayConnectionOptions OptionsFor(
    const multiplayer::ConnectionTicket& ticket,
    multiplayer::PlayerIdAssignmentMode mode = multiplayer::PlayerIdAssignmentMode::Automatic,
    multiplayer::PlayerId requested = multiplayer::PlayerId());

}  // namespace relay::testing
