/*
 * Runs a relay server inside the bench process and answers echo messages, so that load can be
 * measured against it. The constructor registers the handlers first, then starts the thread, the
 * server and its loop, and returns once both thread ids are recorded. From then on, work reaches
 * the relay thread through posted tasks, and Stop ends the loop before the threads under it.
 */
#include "RelayUnderTest.h"

#include <unistd.h>

#include <chrono>

#include "PingEcho.h"
#include "ThreadCpu.h"
#include "multiplayer/ServerEventHeader.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"

namespace bench {

namespace {

relay::RelayServerSettings Settings(platform::transport::SendThreadUse sendThread) {
  relay::RelayServerSettings settings;
  settings.SendThread = sendThread;
  return settings;
}

}  // namespace

RelayUnderTest::RelayUnderTest(relay::ConnectionTicketStore& tickets,
                               platform::transport::SendThreadUse sendThread)
    : peers_(platform::logging::Logger("RelayServer")),
      workers_(1, 64, "telemetry"),
      relayThread_("relay"),
      server_(Settings(sendThread), world_, peers_, tickets, telemetry_, workers_,
              platform::logging::Logger("RelayServer")) {
  // The game's echo RPC, answered as the game answers it: the same bytes to the sender,
  // Unreliable, through the relay's send.
  server_.ServerEventHandlers.Add(
      multiplayer::RelayMessageCode(kPingEchoCode),
      [this](relay::IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader& header,
             platform::io::ByteReader& reader) {
        const std::int64_t value = reader.ReadI64();
        platform::io::ByteWriter writer;
        writer.WriteU8(kPingEchoCode);
        writer.WriteI64(value);
        server_.SendToAll({header.sender}, writer, platform::transport::DeliveryMethod::Unreliable);
      });
  // A relaxed add is enough, since the count publishes no other data to its readers.
  server_.OnPlayerDisconnected.Add([this](relay::IRelayServerNetworkThreadContext&,
                                          multiplayer::PlayerId, const platform::io::Guid&,
                                          platform::transport::DisconnectReason) {
    disconnected_.fetch_add(1, std::memory_order_relaxed);
  });
  relayThread_.Start();
  // get() blocks until the start has finished and rethrows its failure, so the loop is launched
  // only after a successful start.
  server_.StartAsync(relayThread_).get();
  loop_ = server_.RunAsync(relayThread_, stop_.get_token());
  std::promise<pid_t> tid;
  // gettid() reports the calling thread, so it has to run as a task on the relay thread.
  relayThread_.Post([&tid] { tid.set_value(gettid()); });
  relayThreadId_ = tid.get_future().get();
  // The transport's sender thread, started with its sockets.
  senderThreadId_ = ThreadNamed("net-send");
}

RelayUnderTest::~RelayUnderTest() { Stop(); }

platform::transport::TransportStatistics RelayUnderTest::Counters() {
  // The task writes to this local promise by reference, and get() holds the frame until the value
  // arrives. Calling this from the relay thread would block the very thread that must run the
  // task.
  std::promise<platform::transport::TransportStatistics> counters;
  relayThread_.Post([&] { counters.set_value(server_.TransportCounters()); });
  return counters.get_future().get();
}

void RelayUnderTest::Stop() {
  // Lets the destructor follow an explicit Stop() without repeating the shutdown.
  if (stopped_) return;
  stopped_ = true;
  stop_.request_stop();
  // The wait is bounded: after five seconds shutdown goes on even if the loop has not ended.
  loop_.wait_for(std::chrono::seconds(5));
  server_.Stop();
  relayThread_.Stop();
  workers_.Stop();
}

}  // namespace bench
