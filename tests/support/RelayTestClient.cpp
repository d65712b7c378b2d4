/*
 * Turns the transport's callbacks into calls a test can block on. The message handler copies what
 * arrives into an inbox and the disconnect handler records how the connection ended, both under
 * one mutex and followed by a notify; the waiting calls sleep on that condition variable until
 * their predicate holds or time runs out. Outgoing calls serialize a relay message and pass it to
 * the transport client. Wait for the handshake before sending area requests or custom events
 * without an explicit player, since the default id is taken from it.
 */
#include "support/RelayTestClient.h"

#include "platform/io/ByteReader.h"
#include "platform/transport/wire/Endpoint.h"

namespace relay::testing {

using multiplayer::PlayerId;
using multiplayer::RelayMessageCode;
using platform::transport::DeliveryMethod;
using platform::transport::DisconnectReason;

RelayTestClient::RelayTestClient() {
  platform::transport::ClientEvents events;
  events.onMessageReceived = [this](std::span<const std::uint8_t> message, std::uint8_t,
                                    DeliveryMethod method) {
    std::lock_guard lock(mutex_);
    inbox_.push_back(
        ReceivedMessage{std::vector<std::uint8_t>(message.begin(), message.end()), method});
    changed_.notify_all();
  };
  events.onDisconnected = [this](DisconnectReason reason, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // The first ending is kept: a later disconnect event still notifies but does not overwrite the
    // recorded reason and data.
    if (!disconnect_)
      disconnect_ = ClientDisconnect{reason, std::vector<std::uint8_t>(data.begin(), data.end())};
    changed_.notify_all();
  };
  client_.SetEvents(std::move(events));
}

// The handlers capture `this`, so they are detached before the client is stopped.
RelayTestClient::~RelayTestClient() {
  client_.SetEvents({});
  client_.Stop();
}

bool RelayTestClient::Connect(std::uint16_t port,
                              const multiplayer::RelayConnectionOptions& options) {
  platform::io::ByteWriter writer;
  options.Write(writer);
  return ConnectRaw(port, writer.Data());
}

bool RelayTestClient::ConnectRaw(std::uint16_t port, std::span<const std::uint8_t> data) {
  return client_.Connect(platform::transport::Endpoint::Loopback4(port), data);
}

std::optional<multiplayer::HandshakeMessage> RelayTestClient::WaitForHandshake(
    std::chrono::milliseconds wait) {
  const auto message = WaitForMessage(RelayMessageCode::HandshakeConnected, wait);
  if (!message) return std::nullopt;
  platform::io::ByteReader reader(message->bytes);
  // Skips the code byte, which the inbox keeps at the front of each message; the handshake's
  // fields start at the second byte.
  reader.ReadU8();
  multiplayer::HandshakeMessage handshake = multiplayer::HandshakeMessage::Read(reader);
  // Written without the mutex, so wait for the handshake and use the id from the same thread.
  id_ = handshake.playerId;
  return handshake;
}

std::optional<ReceivedMessage> RelayTestClient::WaitForMessage(RelayMessageCode code,
                                                               std::chrono::milliseconds wait) {
  return WaitForMessage([code](const ReceivedMessage& m) { return m.Code() == code; }, wait);
}

// `match` runs with the mutex held, so it must not call methods that lock it, such as TakeAll or
// CountInInbox. Messages it rejects stay in order: waiting for 255 with codes 254, 255, 7 queued
// leaves 254, 7.
std::optional<ReceivedMessage> RelayTestClient::WaitForMessage(
    const std::function<bool(const ReceivedMessage&)>& match, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<ReceivedMessage> found;
  // The predicate is tested before sleeping, so a message that came earlier is found at once, even
  // with a zero wait. `found` stays empty on timeout.
  changed_.wait_for(lock, wait, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        // Erasing invalidates the deque's iterators, so the scan must end here.
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ClientDisconnect> RelayTestClient::WaitForDisconnect(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return disconnect_.has_value(); });
  // Returns a copy and leaves the record in place, so repeated calls give the same ending without
  // waiting.
  return disconnect_;
}

bool RelayTestClient::Send(std::span<const std::uint8_t> message, DeliveryMethod delivery) {
  const bool sent = client_.Send(message, delivery);
  client_.Wake();
  return sent;
}

bool RelayTestClient::SendJoinArea(multiplayer::AreaId area, std::optional<PlayerId> claimed) {
  platform::io::ByteWriter writer;
  multiplayer::RequestAreaMessage{claimed.value_or(id_), true, area}.Write(writer);
  return Send(writer);
}

bool RelayTestClient::SendLeaveArea(std::optional<PlayerId> claimed) {
  platform::io::ByteWriter writer;
  // Leaving uses the same message as joining, with the flag false and a default area.
  multiplayer::RequestAreaMessage{claimed.value_or(id_), false, multiplayer::AreaId()}.Write(
      writer);
  return Send(writer);
}

bool RelayTestClient::SendCustomEvent(std::uint8_t code, multiplayer::RelayEventTarget target,
                                      std::span<const std::uint8_t> payload,
                                      std::span<const PlayerId> targets,
                                      std::optional<PlayerId> sender) {
  platform::io::ByteWriter writer;
  // The code is cast unchecked, so a test can send a byte that names no known message.
  multiplayer::PutCustomRelayEventHeader(writer, static_cast<RelayMessageCode>(code),
                                         sender.value_or(id_), target, targets);
  writer.WriteBytes(payload);
  return Send(writer);
}

std::vector<ReceivedMessage> RelayTestClient::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedMessage> all(std::make_move_iterator(inbox_.begin()),
                                   std::make_move_iterator(inbox_.end()));
  // Moving out leaves emptied elements behind; they must go before the lock is released, or a
  // later wait would see them as messages with code 0.
  inbox_.clear();
  return all;
}

std::size_t RelayTestClient::CountInInbox(RelayMessageCode code) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const ReceivedMessage& m : inbox_) count += m.Code() == code ? 1 : 0;
  return count;
}

void RelayTestClient::Disconnect() {
  client_.Disconnect();
  client_.Stop();
}

bool RelayTestClient::IsConnected() const { return client_.IsConnected(); }

multiplayer::RelayConnectionOptions OptionsFor(const multiplayer::ConnectionTicket& ticket,
                                               multiplayer::PlayerIdAssignmentMode mode,
                                               PlayerId requested) {
  multiplayer::RelayConnectionOptions options;
  options.ticket = ticket;
  options.assignmentMode = mode;
  // Copied in whatever the mode, including Automatic.
  options.playerId = requested;
  return options;
}

}  // namespace relay::testing
