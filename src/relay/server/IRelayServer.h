#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/wire/DeliveryMethod.h"
#include "platform/transport/wire/DisconnectReason.h"
#include "relay/server/ConnectionValidatorList.h"
#include "relay/server/IRelayServerNetworkThreadContext.h"
#include "relay/server/RelayEvent.h"

namespace relay {

class ConnectedPlayerTable;

// One message of a batch sent to many (see IRelayServer::SendEachToAll): its bytes, and the
// one player it does not go to, if any.
struct BatchedMessage {
  std::span<const std::uint8_t> bytes;
  std::optional<multiplayer::PlayerId> except;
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
  // Relay thread, while the validators of `request` run: the given-back ticket admission let
  // it through on (see GivenBackTicket); none for any other request.
  virtual std::optional<GivenBackTicket> GivenBackFor(
      const platform::transport::ConnectionRequest& /*request*/) const {
    return std::nullopt;
  }

  // Disconnects the user's peer with `reason` as the disconnect data; any thread.
  virtual void KickPlayer(const platform::io::Guid& user, std::uint8_t reason) = 0;
  // Relay thread only. The writer's bytes are copied by the transport during the call.
  virtual void SendToAll(const std::vector<multiplayer::PlayerId>& targets,
                         const platform::io::ByteWriter& writer,
                         platform::transport::DeliveryMethod delivery) = 0;
  virtual void SendToAllExcept(const std::vector<multiplayer::PlayerId>& targets,
                               multiplayer::PlayerId except, const platform::io::ByteWriter& writer,
                               platform::transport::DeliveryMethod delivery) = 0;
  // Relay thread only. Sends each of `messages`, in order, to each of `targets` but the
  // message's `except`: what every recipient gets, and in what order, is what a SendToAll or
  // SendToAllExcept per message would give it. A relay that can writes them recipient by
  // recipient (one player's queue filled at once, its peer found once); this one sends them
  // message by message.
  virtual void SendEachToAll(const std::vector<multiplayer::PlayerId>& targets,
                             std::span<const BatchedMessage> messages,
                             platform::transport::DeliveryMethod delivery);
  // The queued budget of a connected player's peer, for senders that feed it as it drains;
  // none when the player has no peer or the relay keeps no budget (a reliable send then
  // finds room or ends the connection, as it always may).
  virtual std::optional<platform::transport::SendRoom> QueueRoom(multiplayer::PlayerId) const {
    return std::nullopt;
  }
  // The relay's one table of connected players and live areas, as the event being raised
  // leaves it. Relay thread only, like the events.
  virtual const ConnectedPlayerTable& ConnectedPlayers() const = 0;
  // Largest message one packet of `delivery` carries; none when the size need not be limited.
  virtual std::optional<std::int32_t> GetMaxPacketSize(
      platform::transport::DeliveryMethod delivery) const = 0;
};

}  // namespace relay
