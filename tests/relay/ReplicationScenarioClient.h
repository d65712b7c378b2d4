#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/Endpoint.h"

// A game client over the real transport for the replication scenario: connects with its
// ticket, keeps every message it receives in order and waits for them with a deadline.
namespace relay_test {

struct Received {
  std::vector<std::uint8_t> bytes;
  platform::transport::DeliveryMethod method;
  std::uint8_t Code() const { return bytes.empty() ? 0 : bytes[0]; }
};

class ScenarioClient {
 public:
  static constexpr std::chrono::seconds kDeadline{10};
  // The scenarios build their worlds on the relay thread (100,000 entities in one task, then
  // one update that announces them all), which keeps it from answering for seconds, longer
  // than the transport's 5 on a loaded machine: the client waits through that rather than
  // ending the connection as timed out, which would leave nothing to replicate to it.
  static constexpr int kDisconnectTimeoutMs = 120'000;

  ScenarioClient() : client_(Options()) {
    platform::transport::ClientEvents events;
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      platform::transport::DeliveryMethod method) {
      std::lock_guard lock(mutex_);
      received_.push_back({{m.begin(), m.end()}, method});
      changed_.notify_all();
    };
    events.onDisconnected = [this](platform::transport::DisconnectReason,
                                   std::span<const std::uint8_t>) {
      std::lock_guard lock(mutex_);
      disconnected_ = true;
      changed_.notify_all();
    };
    client_.SetEvents(std::move(events));
  }
  ~ScenarioClient() { client_.Stop(); }

  // Connects and waits for the handshake; false when none came.
  bool Connect(std::uint16_t port, const multiplayer::ConnectionTicket& ticket) {
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions{ticket, multiplayer::PlayerIdAssignmentMode::Automatic,
                                        multiplayer::PlayerId()}
        .Write(data);
    if (!client_.Connect(platform::transport::Endpoint::Loopback4(port), data.Data())) return false;
    const auto handshake = WaitFor(255);
    if (!handshake) return false;
    platform::io::ByteReader r(handshake->bytes);
    r.Skip(1);
    id = multiplayer::HandshakeMessage::Read(r).playerId;
    return true;
  }

  void Send(const platform::io::ByteWriter& message,
            platform::transport::DeliveryMethod method =
                platform::transport::DeliveryMethod::ReliableOrdered) {
    client_.Send(message.Data(), method);
  }
  void Disconnect() { client_.Disconnect(); }

  // The first message at or after `from` that matches; waits up to the deadline.
  std::optional<Received> WaitFor(const std::function<bool(const Received&)>& match,
                                  std::size_t* index = nullptr, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, kDeadline, [&] {
      for (std::size_t i = from; i < received_.size(); ++i) {
        if (match(received_[i])) {
          found = received_[i];
          if (index) *index = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Received> WaitFor(std::uint8_t code, std::size_t* index = nullptr,
                                  std::size_t from = 0) {
    return WaitFor([code](const Received& m) { return m.Code() == code; }, index, from);
  }
  std::vector<Received> All() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  bool Disconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
  }

  multiplayer::PlayerId id;

 private:
  static platform::transport::TransportOptions Options() {
    platform::transport::TransportOptions options;
    options.disconnectTimeoutMs = kDisconnectTimeoutMs;
    return options;
  }

  platform::transport::Threaded<platform::transport::NetClient> client_;
  mutable std::mutex mutex_;  // guards received_ and disconnected_
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool disconnected_ = false;
};

}  // namespace relay_test
