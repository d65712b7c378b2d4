#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "multiplayer/DisconnectedReason.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "platform/transport/ConnectionRequest.h"
#include "platform/transport/DeliveryMethod.h"
#include "platform/transport/DisconnectReason.h"

namespace relay {

// Opaque handle to the relay's network context: the first argument of the relay's events.
// Only the relay reads its tables; the one thing others may ask of it, on the relay thread
// where the events are raised, is how many players are connected at that moment.
class IRelayServerNetworkThreadContext {
 public:
  virtual ~IRelayServerNetworkThreadContext() = default;
  // Length of the connected-player list. Relay thread only.
  virtual std::size_t ConnectedPlayerCount() const = 0;
};

// Handle returned by RelayEvent::Add; Remove takes it back. 0 never names a handler.
using RelayEventToken = std::uint64_t;

// A list of callbacks that may be added and removed from any thread. The list is replaced
// whole on every change, so raising takes a snapshot without a lock held while handlers run
// and without allocating; handlers run in the order they were added.
template <class... Args>
class RelayEvent {
 public:
  using Handler = std::function<void(Args...)>;

  RelayEventToken Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*Snapshot());
    const RelayEventToken token = ++lastToken_;
    next->push_back({token, std::move(handler)});
    handlers_.store(std::shared_ptr<const List>(std::move(next)));
    return token;
  }

  // Removes the handler added under `token`; an unknown token changes nothing.
  void Remove(RelayEventToken token) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*Snapshot());
    std::erase_if(*next, [token](const Entry& e) { return e.token == token; });
    handlers_.store(std::shared_ptr<const List>(std::move(next)));
  }

  bool HasHandlers() const { return !Snapshot()->empty(); }

  // Calls every handler in order; an exception leaves the caller (the raiser decides).
  void Raise(Args... args) const {
    const auto list = Snapshot();
    for (const Entry& e : *list) e.handler(args...);
  }

 protected:
  struct Entry {
    RelayEventToken token;
    Handler handler;
  };
  using List = std::vector<Entry>;

  std::shared_ptr<const List> Snapshot() const { return handlers_.load(); }

 private:
  std::mutex mutex_;  // serialises writers; readers only load the pointer
  RelayEventToken lastToken_ = 0;
  std::atomic<std::shared_ptr<const List>> handlers_{std::make_shared<const List>()};
};

// A RelayEvent whose every handler takes part, whatever the others do: raising calls all of
// them in order and only then passes the first handler's error on to the raiser. For events
// where each subscriber must hear of the moment (a start that later handlers prepare for).
template <class... Args>
class RelayEventRaisingAll : public RelayEvent<Args...> {
 public:
  void Raise(Args... args) const {
    const auto list = this->Snapshot();
    std::exception_ptr first;
    for (const auto& e : *list) {
      try {
        e.handler(args...);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
};

// A connection validator: asked at admission with the client's connection data and the
// transport's request; returns false to refuse, putting the refusal's reason into `reason`.
using CanConnectDelegate =
    std::function<bool(const multiplayer::RelayConnectionOptions& options,
                       const platform::transport::ConnectionRequest& request,
                       std::optional<multiplayer::DisconnectedReason>& reason)>;

// The validators admission runs in list order until the first refusal. Changed by hosted
// services before the relay starts and after it stopped; safe from any thread anyway.
class ConnectionValidatorList {
 public:
  // Appends to the end of the list.
  RelayEventToken Add(CanConnectDelegate validator) {
    std::lock_guard lock(mutex_);
    const RelayEventToken token = ++lastToken_;
    validators_.push_back({token, std::move(validator)});
    return token;
  }
  void Remove(RelayEventToken token) {
    std::lock_guard lock(mutex_);
    std::erase_if(validators_, [token](const Entry& e) { return e.token == token; });
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return validators_.size();
  }
  // The validators in order, copied so that admission runs them without the lock.
  std::vector<CanConnectDelegate> Snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<CanConnectDelegate> copy;
    copy.reserve(validators_.size());
    for (const Entry& e : validators_) copy.push_back(e.validator);
    return copy;
  }

 private:
  struct Entry {
    RelayEventToken token;
    CanConnectDelegate validator;
  };
  mutable std::mutex mutex_;
  RelayEventToken lastToken_ = 0;
  std::vector<Entry> validators_;
};

// The relay server as every other component sees it.
class IRelayServer {
 public:
  using Context = IRelayServerNetworkThreadContext;

  virtual ~IRelayServer() = default;

  // Raised by the start on the relay thread after the transport started; handlers run in
  // order to completion and may block while observing the token. Every handler is called
  // even when an earlier one throws; then the first error fails the start.
  RelayEventRaisingAll<std::stop_token> OnServerStarting;
  // At the end of the start.
  RelayEvent<> OnServerStarted;
  // By the stop, after the transport stopped.
  RelayEvent<> OnServerStopped;
  // Once per loop tick, on the relay thread. Runs 200 times a second: keep handlers cheap.
  RelayEvent<Context&> OnServerUpdate;
  // Events below are raised on the relay thread.
  RelayEvent<Context&, multiplayer::PlayerId, const platform::io::Guid&> OnPlayerConnected;
  RelayEvent<Context&, multiplayer::PlayerId, const platform::io::Guid&,
             platform::transport::DisconnectReason>
      OnPlayerDisconnected;
  RelayEvent<Context&, multiplayer::AreaId> OnAreaCreated;
  RelayEvent<Context&, multiplayer::AreaId> OnAreaDeleted;
  RelayEvent<Context&, multiplayer::PlayerId, multiplayer::AreaId> OnPlayerJoinedArea;
  RelayEvent<Context&, multiplayer::PlayerId, multiplayer::AreaId> OnPlayerLeftArea;

  // Run at admission (see CanConnectDelegate).
  ConnectionValidatorList ConnectionValidators;

  // Disconnects the user's peer with `reason` as the disconnect data; any thread.
  virtual void KickPlayer(const platform::io::Guid& user, std::uint8_t reason) = 0;
  // Relay thread only. The writer's bytes are copied by the transport during the call.
  virtual void SendToAll(const std::vector<multiplayer::PlayerId>& targets,
                         const platform::io::ByteWriter& writer,
                         platform::transport::DeliveryMethod delivery) = 0;
  virtual void SendToAllExcept(const std::vector<multiplayer::PlayerId>& targets,
                               multiplayer::PlayerId except, const platform::io::ByteWriter& writer,
                               platform::transport::DeliveryMethod delivery) = 0;
  // Largest message one packet of `delivery` carries; none when the size need not be limited.
  virtual std::optional<std::int32_t> GetMaxPacketSize(
      platform::transport::DeliveryMethod delivery) const = 0;
};

}  // namespace relay
