/*
 * Forwards area events between peers straight from the transport's message callback, with no queue
 * or tick between receiving and sending. One thread starts, services and stops the transport,
 * sleeping in poll between rounds. A peer is accepted, gets a player number and handshake, then
 * asks for an area; from then on its events go to that area's other members. Until it has joined,
 * its events are dropped.
 */
#include "BaselineServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <vector>

#include "PingEcho.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "platform/transport/wire/ConnectionRequest.h"

namespace bench {

namespace {
// Highest first byte that is forwarded, so the load's event code 42 passes.
constexpr std::uint8_t kLastCustomCode = 149;
constexpr std::uint8_t kAreaRequest = 254;
constexpr std::uint8_t kAreaMessage = 253;

platform::transport::TransportOptions Options() {
  platform::transport::TransportOptions options;
  options.disconnectOnUnreachable = true;
  return options;
}
}  // namespace

BaselineServer::BaselineServer() : transport_(Options()) {
  platform::transport::ServerEvents events;
  events.onConnectionRequest =
      [](const std::shared_ptr<platform::transport::ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [this](const std::shared_ptr<platform::transport::NetPeer>& peer) {
    OnConnected(peer);
  };
  events.onMessageReceived = [this](const std::shared_ptr<platform::transport::NetPeer>& peer,
                                    std::span<const std::uint8_t> message, std::uint8_t,
                                    platform::transport::DeliveryMethod method) {
    OnMessage(peer, message, method);
  };
  transport_.SetEvents(std::move(events));
}

BaselineServer::~BaselineServer() { Stop(); }

// Blocks until the thread reports whether the transport started, which is why the lambda can
// borrow the local promise. After a failed start the thread ends by itself but stays joinable, so
// Stop still closes the eventfd.
bool BaselineServer::Start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::promise<bool> started;
  auto result = started.get_future();
  thread_ = std::jthread([this, &started](std::stop_token stop) {
    threadId_ = gettid();
    const bool ok = transport_.Start(0);
    started.set_value(ok);
    if (ok) Serve(stop);
    transport_.Stop();
  });
  return result.get();
}

// The stop is requested before the eventfd is written, so the woken loop sees it. The join comes
// before the close because poll uses the descriptor until the thread ends. A repeated call returns
// at the joinable check.
void BaselineServer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
}

void BaselineServer::Serve(std::stop_token stop) {
  std::vector<pollfd> fds;
  for (const int fd : transport_.SocketFds()) {
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  fds.push_back(pollfd{wakeFd_, POLLIN, 0});
  while (!stop.stop_requested()) {
    const std::int64_t next = transport_.Service();
    // Service returns the time it is next due, in milliseconds: 40 ms ahead waits 15, 6 ahead
    // waits 6, overdue waits 0.
    const auto timeout = std::clamp<std::int64_t>(next - transport_.NowMs(), 0, 15);
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
  }
}

void BaselineServer::OnConnected(const std::shared_ptr<platform::transport::NetPeer>& peer) {
  const std::uint16_t player = nextPlayer_++;
  players_[peer->Id()] = player;
  platform::io::ByteWriter handshake;
  multiplayer::WriteHandshake(handshake,
                              multiplayer::ConnectionTicket(platform::io::Guid::NewGuid()),
                              multiplayer::PlayerId(player), 1, {});
  peer->Send(handshake.Data(), platform::transport::DeliveryMethod::ReliableOrdered);
}

void BaselineServer::OnMessage(const std::shared_ptr<platform::transport::NetPeer>& peer,
                               std::span<const std::uint8_t> message,
                               platform::transport::DeliveryMethod method) {
  if (message.empty()) return;
  if (message[0] == kPingEchoCode) {
    peer->Send(message, platform::transport::DeliveryMethod::Unreliable);
    return;
  }
  if (message[0] == kAreaRequest) {
    platform::io::ByteReader reader(message.subspan(1));
    const auto request = multiplayer::RequestAreaMessage::Read(reader);
    if (!request.join) return;
    areaOf_[peer->Id()] = request.areaId.Value();
    areas_[request.areaId.Value()].push_back(peer);
    // The code byte alone is enough: the load clients count themselves joined on its arrival.
    const std::uint8_t answer[] = {kAreaMessage};
    peer->Send(answer, platform::transport::DeliveryMethod::ReliableOrdered);
    return;
  }
  if (message[0] > kLastCustomCode) return;
  const auto area = areaOf_.find(peer->Id());
  if (area == areaOf_.end()) return;
  // The bytes go out unchanged, with the delivery method they came with; in an area of 8, one
  // event makes 7 sends.
  for (const auto& member : areas_[area->second]) {
    if (member != peer) member->Send(message, method);
  }
}

}  // namespace bench
