// The send calls on a thread of the endpoint's own (TransportOptions::sendThread): batches
// leave in the order they were handed, come back empty, are bounded in number, report the
// socket's refusals with their tags, and whatever was handed leaves before the endpoint's
// sockets close. The endpoint-level cases run with the thread and without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/socket/DatagramSender.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback socket that the test reads by hand, with room for a round of datagrams.
class Receiver {
 public:
  Receiver() {
    fd_ = transport_test::BindLoopbackUdp(port_);
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Receiver() { ::close(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Endpoint Self() const { return Endpoint::Loopback4(port_); }
  // The 32-bit numbers the next `count` datagrams carry, as far as they come in time.
  std::vector<std::uint32_t> Read(std::size_t count) {
    std::vector<std::uint32_t> numbers;
    while (numbers.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(transport_test::kDeadline / 1ms)) <= 0) break;
      std::uint8_t buffer[64];
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n >= 4) numbers.push_back(wire::LoadU32(buffer));
    }
    return numbers;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::array<std::uint8_t, 4> SequenceBytes(std::uint32_t n) {
  std::array<std::uint8_t, 4> bytes{};
  wire::StoreU32(bytes.data(), n);
  return bytes;
}

constexpr std::size_t kBatchCapacity = 64;

// More batches than the ring holds, several times over: each leaves whole and in order, the
// batch given back in exchange is empty, and no more than the ring's slots are ever in
// flight (a sender that queued without bound would pass the count).
TEST(DatagramSender, BatchesLeaveInOrderComeBackEmptyAndStayBounded) {
  Receiver receiver;
  UdpSocket socket;
  std::string error;
  ASSERT_TRUE(socket.Open(Endpoint::Family::V4, 0, error)) << error;
  DatagramSender sender(kBatchCapacity);
  ASSERT_TRUE(sender.Start(error)) << error;
  constexpr std::size_t kPerBatch = 2;
  constexpr std::size_t kBatchesPerRound = DatagramSender::kSlots + 8;
  auto batch = std::make_unique<SendBatch>(kBatchCapacity);
  std::uint32_t next = 0;
  for (int round = 0; round < 5; ++round) {
    const std::uint32_t first = next;
    for (std::size_t b = 0; b < kBatchesPerRound; ++b) {
      for (std::size_t d = 0; d < kPerBatch; ++d)
        batch->Add(SequenceBytes(next++), receiver.Self(), -1);
      sender.Hand(batch, socket.Fd());
      ASSERT_TRUE(batch->Empty());
      ASSERT_LE(sender.Handed() - sender.Sent(), DatagramSender::kSlots);
    }
    sender.Drain();
    EXPECT_EQ(sender.Sent(), sender.Handed());
    const auto numbers = receiver.Read(next - first);
    ASSERT_EQ(numbers.size(), next - first) << "round " << round;
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], first + i);
  }
  std::vector<SendBatch::Failure> failures;
  sender.TakeFailures(failures);
  EXPECT_TRUE(failures.empty());
  sender.Stop();
  EXPECT_FALSE(sender.Running());
}

// Datagrams the socket refuses (a broadcast address, without SO_BROADCAST) come back to the
// owner with the tags they were added with; the ones around them still leave.
TEST(DatagramSender, RefusedDatagramsComeBackWithTheirTags) {
  Receiver receiver;
  UdpSocket socket;
  std::string error;
  ASSERT_TRUE(socket.Open(Endpoint::Family::V4, 0, error)) << error;
  DatagramSender sender(kBatchCapacity);
  ASSERT_TRUE(sender.Start(error)) << error;
  Endpoint broadcast;
  broadcast.address = {255, 255, 255, 255};
  broadcast.port = 9;
  auto batch = std::make_unique<SendBatch>(kBatchCapacity);
  batch->Add(SequenceBytes(1), receiver.Self(), 10);
  batch->Add(SequenceBytes(2), broadcast, 11);
  batch->Add(SequenceBytes(3), receiver.Self(), 12);
  sender.Hand(batch, socket.Fd());
  batch->Add(SequenceBytes(4), broadcast, 13);
  sender.Hand(batch, socket.Fd());
  sender.Drain();
  std::vector<SendBatch::Failure> failures;
  sender.TakeFailures(failures);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].tag, 11);
  EXPECT_EQ(failures[1].tag, 13);
  EXPECT_EQ(failures[0].error, EACCES);
  EXPECT_EQ(receiver.Read(2), (std::vector<std::uint32_t>{1, 3}));
  failures.clear();
  sender.TakeFailures(failures);
  EXPECT_TRUE(failures.empty()) << "each failure is reported once";
}

// A stop sends everything handed before it, then ends the thread.
TEST(DatagramSender, StopSendsWhatWasHanded) {
  Receiver receiver;
  UdpSocket socket;
  std::string error;
  ASSERT_TRUE(socket.Open(Endpoint::Family::V4, 0, error)) << error;
  DatagramSender sender(kBatchCapacity);
  ASSERT_TRUE(sender.Start(error)) << error;
  auto batch = std::make_unique<SendBatch>(kBatchCapacity);
  for (std::uint32_t n = 0; n < 40; ++n) {
    batch->Add(SequenceBytes(n), receiver.Self(), -1);
    if (n % 4 == 3) sender.Hand(batch, socket.Fd());
  }
  sender.Stop();
  EXPECT_FALSE(sender.Running());
  const auto numbers = receiver.Read(40);
  ASSERT_EQ(numbers.size(), 40u);
  for (std::uint32_t n = 0; n < 40; ++n) EXPECT_EQ(numbers[n], n);
}

// A loopback stream whose reading end the test drains when it chooses. The sender thread's
// send call into it blocks once the small buffers are full (the destinations the batches name
// mean nothing to a connected stream), which holds the thread inside the kernel as a congested
// machine would, for as long as the test wants.
class StalledStream {
 public:
  static constexpr std::size_t kRecord = 1000;

  StalledStream() {
    const int small = 4096;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ok_ = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(listener, 1) == 0 &&
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    write_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(write_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ok_ = ok_ && ::connect(write_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    read_ = ok_ ? ::accept(listener, nullptr, nullptr) : -1;
    ok_ = ok_ && read_ >= 0;
    ::close(listener);
  }
  ~StalledStream() {
    ::close(write_);
    if (read_ >= 0) ::close(read_);
  }
  StalledStream(const StalledStream&) = delete;
  StalledStream& operator=(const StalledStream&) = delete;

  bool Ok() const { return ok_; }
  int WriteFd() const { return write_; }
  // Reads records until `count` have come or the stream ends; their leading numbers.
  std::vector<std::uint32_t> Read(std::size_t count) {
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint8_t> record(kRecord);
    while (numbers.size() < count) {
      std::size_t have = 0;
      while (have < kRecord) {
        pollfd p{read_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(transport_test::kDeadline / 1ms)) <= 0) return numbers;
        const auto n = ::recv(read_, record.data() + have, kRecord - have, 0);
        if (n <= 0) return numbers;
        have += static_cast<std::size_t>(n);
      }
      numbers.push_back(wire::LoadU32(record.data()));
    }
    return numbers;
  }

 private:
  int write_ = -1;
  int read_ = -1;
  bool ok_ = false;
};

// The thread stuck in a send: the owner sees the ring fill (Free()), which is what it holds
// its peers' flushes back by; a batch handed into the full ring waits until the oldest has
// left and is woken by the thread once the stream drains; everything arrives in order and
// the stop sends what is left. Both sides' sleeps and wake-ups run here (under ThreadSanitizer
// too): a lost wake-up hangs the hand-over or the stop.
TEST(DatagramSender, AThreadStuckInTheKernelFillsTheRingAndTheOwnerWaitsOnlyWhenItIsFull) {
  StalledStream stream;
  ASSERT_TRUE(stream.Ok());
  DatagramSender sender(kBatchCapacity);
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  EXPECT_EQ(sender.Free(), DatagramSender::kSlots);
  std::vector<std::uint8_t> record(StalledStream::kRecord);
  auto batch = std::make_unique<SendBatch>(kBatchCapacity);
  std::uint32_t next = 0;
  const auto fill = [&] {
    for (std::size_t d = 0; d < kBatchCapacity; ++d) {
      wire::StoreU32(record.data(), next++);
      batch->Add(record, Endpoint::Loopback4(9), -1);
    }
  };
  // 64 KB a batch against a few KB of buffers: the thread blocks within the first batches.
  for (std::size_t b = 0; b < DatagramSender::kSlots; ++b) {
    fill();
    sender.Hand(batch, stream.WriteFd());
  }
  EXPECT_EQ(sender.FullWaits(), 0u);
  const std::size_t freeBefore = sender.Free();
  EXPECT_LE(freeBefore, 2u) << "the thread is held in its send call";
  const std::size_t total = next + kBatchCapacity;
  std::vector<std::uint32_t> numbers;
  std::atomic<bool> handing{false};
  std::thread reader([&] {
    // Nothing drains the stream until the hand-over has had time to find the ring as it was
    // (a reader that starts at once lets the thread free a slot first).
    while (!handing.load()) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    numbers = stream.Read(total);
  });
  fill();
  handing.store(true);
  sender.Hand(batch, stream.WriteFd());
  // Only a ring with every slot in flight makes the hand-over wait.
  EXPECT_EQ(sender.FullWaits(), freeBefore == 0 ? 1u : 0u);
  sender.Stop();
  reader.join();
  ASSERT_EQ(numbers.size(), total);
  for (std::uint32_t n = 0; n < total; ++n) ASSERT_EQ(numbers[n], n);
  EXPECT_EQ(sender.Free(), DatagramSender::kSlots);
  std::vector<SendBatch::Failure> failures;
  sender.TakeFailures(failures);
  EXPECT_TRUE(failures.empty());
}

// Endpoint level, with the thread and without it.
class SendThreadEndpoint : public ::testing::TestWithParam<SendThreadUse> {
 protected:
  TransportOptions ServerOptions() const {
    TransportOptions options;
    options.sendThread = GetParam();
    return options;
  }
};

// What one client saw.
struct ClientLog {
  std::mutex mutex;
  std::vector<std::uint32_t> unreliable;
  std::vector<std::size_t> reliableSizes;
  bool intact = true;
  std::optional<DisconnectReason> end;
};

constexpr std::size_t kFleetClients = 24;
constexpr std::size_t kBigMessage = 60'000;
constexpr std::uint32_t kUnreliablePerClient = 200;

class Fleet {
 public:
  explicit Fleet(TransportOptions serverOptions) : server_(std::move(serverOptions)) {
    ServerEvents events;
    events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
    events.onPeerConnected = [this](const std::shared_ptr<NetPeer>& p) { peers_.push_back(p); };
    server_.SetEvents(events);
    for (std::size_t i = 0; i < kFleetClients; ++i) {
      logs_.push_back(std::make_unique<ClientLog>());
      clients_.push_back(std::make_unique<Threaded<NetClient>>());
      ClientLog& log = *logs_.back();
      ClientEvents clientEvents;
      clientEvents.onMessageReceived = [&log](std::span<const std::uint8_t> m, std::uint8_t,
                                              DeliveryMethod method) {
        std::lock_guard lock(log.mutex);
        if (method == DeliveryMethod::Unreliable) {
          log.unreliable.push_back(m.size() >= 4 ? wire::LoadU32(m.data()) : ~0u);
          return;
        }
        log.reliableSizes.push_back(m.size());
        for (std::size_t b = 0; b < m.size(); ++b) {
          if (m[b] != static_cast<std::uint8_t>(b * 7)) log.intact = false;
        }
      };
      clientEvents.onDisconnected = [&log](DisconnectReason reason, std::span<const std::uint8_t>) {
        std::lock_guard lock(log.mutex);
        log.end = reason;
      };
      clients_.back()->SetEvents(clientEvents);
    }
  }
  ~Fleet() {
    for (auto& client : clients_) client->Stop();
  }

  bool Connect() {
    if (!server_.Start(0)) return false;
    const std::vector<std::uint8_t> data{1};
    for (auto& client : clients_) {
      if (!client->Connect(Endpoint::Loopback4(server_.LocalPort()), data)) return false;
    }
    return ServeUntil([&] { return peers_.size() == kFleetClients; });
  }

  // Serves the server on this thread until `done` holds or the deadline passes.
  template <class F>
  bool ServeUntil(F done) {
    const auto deadline = Clock::now() + transport_test::kDeadline;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::vector<pollfd> fds;
      for (const int fd : server_.SocketFds()) {
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      server_.Service();
    }
    return true;
  }

  template <class F>
  bool AllClients(F check) {
    for (auto& log : logs_) {
      std::lock_guard lock(log->mutex);
      if (!check(*log)) return false;
    }
    return true;
  }

  NetServer& Server() { return server_; }
  std::vector<std::shared_ptr<NetPeer>>& Peers() { return peers_; }
  std::vector<std::unique_ptr<ClientLog>>& Logs() { return logs_; }

 private:
  NetServer server_;
  std::vector<std::shared_ptr<NetPeer>> peers_;
  std::vector<std::unique_ptr<Threaded<NetClient>>> clients_;
  std::vector<std::unique_ptr<ClientLog>> logs_;
};

// One pass queues a fragmented reliable message and a run of numbered Unreliable ones to
// every peer (thousands of datagrams, many batches): every reliable message arrives whole,
// and each client's Unreliable numbers only ever rise (each peer's order kept).
TEST_P(SendThreadEndpoint, AFanOutOfManyBatchesArrivesWholeAndInEachPeersOrder) {
  Fleet fleet(ServerOptions());
  ASSERT_TRUE(fleet.Connect());
  std::vector<std::uint8_t> big(kBigMessage);
  for (std::size_t b = 0; b < big.size(); ++b) big[b] = static_cast<std::uint8_t>(b * 7);
  for (auto& peer : fleet.Peers()) {
    ASSERT_TRUE(peer->Send(big, DeliveryMethod::ReliableOrdered));
    for (std::uint32_t n = 0; n < kUnreliablePerClient; ++n) {
      ASSERT_TRUE(peer->Send(SequenceBytes(n), DeliveryMethod::Unreliable));
    }
  }
  fleet.Server().Flush();
  ASSERT_TRUE(fleet.ServeUntil(
      [&] { return fleet.AllClients([](ClientLog& log) { return !log.reliableSizes.empty(); }); }));
  EXPECT_TRUE(fleet.AllClients([](ClientLog& log) {
    if (log.reliableSizes != std::vector<std::size_t>{kBigMessage} || !log.intact) return false;
    for (std::size_t i = 1; i < log.unreliable.size(); ++i) {
      if (log.unreliable[i] <= log.unreliable[i - 1]) return false;
    }
    return true;
  }));
  const auto stats = fleet.Server().Statistics();
  // While behind, the batches leave either way, as the pass found the endpoint.
  if (GetParam() == SendThreadUse::Always) {
    EXPECT_GT(stats.sendBatchesHanded, 0u);
  }
  if (GetParam() == SendThreadUse::Off) {
    EXPECT_EQ(stats.sendBatchesHanded, 0u);
  }
}

// The Disconnects that a stop sends leave before its sockets close: every client hears the
// server close rather than timing out.
TEST_P(SendThreadEndpoint, StopSendsEveryDisconnectBeforeTheSocketsClose) {
  Fleet fleet(ServerOptions());
  ASSERT_TRUE(fleet.Connect());
  fleet.Server().Stop();
  transport_test::Waiter waiter;
  EXPECT_TRUE(waiter.Poll(
      [&] { return fleet.AllClients([](ClientLog& log) { return log.end.has_value(); }); }));
  EXPECT_TRUE(fleet.AllClients(
      [](ClientLog& log) { return log.end == DisconnectReason::RemoteConnectionClose; }));
  // A stopped endpoint starts again, its sender with it.
  EXPECT_TRUE(fleet.Server().Start(0));
  fleet.Server().Stop();
}

// A server on a service thread of its own (the gate): sends made by other threads, one call
// at a time through the gate, reach the client whole and in order.
TEST_P(SendThreadEndpoint, SendsFromOtherThreadsThroughTheGateArriveInOrder) {
  Threaded<NetServer> server(ServerOptions());
  std::mutex mutex;
  std::shared_ptr<NetPeer> peer;
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>& p) {
    std::lock_guard lock(mutex);
    peer = p;
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0));
  Threaded<NetClient> client;
  transport_test::Waiter waiter;
  std::vector<std::uint32_t> received;
  ClientEvents clientEvents;
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod) {
    waiter.Change([&] { received.push_back(wire::LoadU32(m.data())); });
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(
      client.Connect(Endpoint::Loopback4(server.LocalPort()), std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(waiter.Poll([&] {
    std::lock_guard lock(mutex);
    return peer != nullptr;
  }));
  std::shared_ptr<NetPeer> target;
  {
    std::lock_guard lock(mutex);
    target = peer;
  }
  // Two threads, each its own channel, so each channel's order is the sending thread's.
  constexpr std::uint32_t kPerThread = 300;
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (std::uint32_t n = 0; n < kPerThread; ++n) {
        const auto method =
            t == 0 ? DeliveryMethod::ReliableOrdered : DeliveryMethod::ReliableUnordered;
        target->Send(SequenceBytes(t << 16 | n), method);
        server.Wake();
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(waiter.WaitFor([&] { return received.size() == 2 * kPerThread; }, 10s));
  client.Stop();
  server.Stop();
  std::uint32_t nextOrdered = 0;
  std::vector<bool> seen(kPerThread, false);
  for (const std::uint32_t value : received) {
    if ((value >> 16) == 0) {
      EXPECT_EQ(value, nextOrdered++);
    } else {
      seen[value & 0xFFFF] = true;
    }
  }
  EXPECT_EQ(nextOrdered, kPerThread);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kPerThread));
}

INSTANTIATE_TEST_SUITE_P(SendThread, SendThreadEndpoint,
                         ::testing::Values(SendThreadUse::Off, SendThreadUse::WhileBehind,
                                           SendThreadUse::Always),
                         [](const ::testing::TestParamInfo<SendThreadUse>& info) {
                           switch (info.param) {
                             case SendThreadUse::Off:
                               return "InThePass";
                             case SendThreadUse::WhileBehind:
                               return "WhileBehind";
                             case SendThreadUse::Always:
                               return "OnItsOwnThread";
                           }
                           return "";
                         });

}  // namespace
}  // namespace platform::transport
