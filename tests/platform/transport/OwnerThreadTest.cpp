// An endpoint served by its caller: no thread of its own, events raised inside Service() on
// the owner's thread, sends leaving with the pass or the owner's Flush().
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Waiter;

// The handlers touch eventThreads, accepted and serverMessages without a lock, because they run
// inside the passes this thread makes; the closing loop over the thread ids proves it. The
// client's echoes are different: they are added through the waiter and counted under its mutex.
TEST(OwnerThread, EventsRunOnTheServingThreadAndEveryMethodEchoes) {
  NetServer server;
  const auto owner = std::this_thread::get_id();
  std::vector<std::thread::id> eventThreads;
  std::vector<std::shared_ptr<NetPeer>> accepted;
  int serverMessages = 0;
  ServerEvents events;
  events.onConnectionRequest = [&](const std::shared_ptr<ConnectionRequest>& r) {
    eventThreads.push_back(std::this_thread::get_id());
    // Accept raises peer-connected inside the call and hands back the peer.
    accepted.push_back(r->Accept());
  };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>&) {
    eventThreads.push_back(std::this_thread::get_id());
  };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>& p, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod method) {
    eventThreads.push_back(std::this_thread::get_id());
    serverMessages++;
    // Answering with the method the message came by sends all five delivery methods in both
    // directions, from inside a handler.
    EXPECT_TRUE(p->Send(m, method));
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();

  Waiter waiter;
  std::vector<Bytes> echoes;
  Threaded<NetClient> client;
  ClientEvents clientEvents;
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod) {
    waiter.Change([&] { echoes.emplace_back(m.begin(), m.end()); });
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(client.Connect(Endpoint::Loopback4(server.LocalPort()), Bytes{1, 2}));
  // The server accepts nothing unless it is served, so this thread must keep making passes while
  // it waits for the client.
  ASSERT_TRUE(transport_test::ServeServerUntil(server, [&] { return client.IsConnected(); }));
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_NE(accepted[0], nullptr);
  EXPECT_EQ(server.ConnectedPeersCount(), 1u);

  // 5000 bytes exceed a 1500-byte Ethernet frame, so the ordered case also covers a message too
  // big for one such frame. The sizes are not compared afterwards; the count of echoes is.
  const std::vector<std::pair<DeliveryMethod, std::size_t>> sends{
      {DeliveryMethod::Unreliable, 10},        {DeliveryMethod::Sequenced, 20},
      {DeliveryMethod::ReliableOrdered, 5000}, {DeliveryMethod::ReliableUnordered, 30},
      {DeliveryMethod::ReliableSequenced, 40},
  };
  for (const auto& [method, size] : sends) ASSERT_TRUE(client.Send(Bytes(size, 7), method));
  client.Wake();
  auto allEchoed = [&] {
    std::lock_guard lock(waiter.Mutex());
    return echoes.size() == sends.size();
  };
  ASSERT_TRUE(transport_test::ServeServerUntil(server, allEchoed));
  EXPECT_EQ(serverMessages, static_cast<int>(sends.size()));
  // Covers the request and peer-connected events as well as the five messages.
  for (const auto id : eventThreads) EXPECT_EQ(id, owner);

  // A send made outside a pass leaves with the owner's Flush.
  ASSERT_TRUE(accepted[0]->Send(Bytes{9, 9, 9}, DeliveryMethod::ReliableOrdered));
  // No pass runs between this send and the wait below, and the wait does not serve the server, so
  // the flush alone has to put the bytes on the wire.
  server.Flush();
  ASSERT_TRUE(waiter.WaitFor([&] { return echoes.size() == sends.size() + 1; }));
  EXPECT_EQ(echoes.back(), (Bytes{9, 9, 9}));
  server.Stop();
  client.Stop();
}

}  // namespace
}  // namespace platform::transport
