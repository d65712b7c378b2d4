// Peers that never acknowledge, receiving a stream of tiny reliable events: each queued
// event holds a whole packet buffer, and the server's memory must stay within the budgets
// that count those buffers.

#include <string>
#include <thread>
#include <vector>

#include "HostileSupport.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayMessageCode.h"
#include "support/RelayTestClient.h"

namespace hostile_e2e {
namespace {

using relay::testing::RelayTestClient;

class SendQueueMemory : public HostileServer {};

// Used to grow by 86 MB/s and never give it back: 4-byte events counted 8 bytes each
// against the 8 MiB per-peer budget while each held a 1,432-byte buffer. Three such peers
// may now hold 3 x 8 MiB of buffers at most.
// DISABLED_ until it has run once against a built server (the fix it checks is in).
TEST_F(SendQueueMemory, DISABLED_PeersThatNeverAcknowledgeHoldNoMoreThanTheirBudget) {
  ASSERT_TRUE(Start()) << Tail();
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 3; ++i) {
    const auto ticket = Ticket(10 + i);
    ASSERT_TRUE(ticket) << Tail();
    auto peer = std::make_unique<RawPeer>(2 + i);
    peer->SendTo(port_, ConnectRequest(0x05, 1000 + i, ConnectData(*ticket), port_));
    ASSERT_TRUE(peer->ReceiveWhere([](const Bytes& d) { return d.size() == 15 && d[0] == 6; }))
        << Tail();
    silent.push_back(std::move(peer));
  }
  const auto ticket = Ticket(1);
  ASSERT_TRUE(ticket) << Tail();
  RelayTestClient sender;
  ASSERT_TRUE(sender.Connect(port_, relay::testing::OptionsFor(*ticket)));
  ASSERT_TRUE(sender.WaitForHandshake(20s)) << Tail();

  const std::size_t baselineKib = StatusKib(server_->Pid(), "VmRSS");
  const std::vector<std::uint8_t> payload{1, 2, 3, 4};
  std::uint16_t ping = 1;
  int nextPing = 0;
  constexpr int kEvents = 60000;
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (int sent = 0; sent < kEvents && std::chrono::steady_clock::now() < end;) {
    if (sender.SendCustomEvent(10, multiplayer::RelayEventTarget::GlobalOthers, payload)) {
      sent++;
    } else {
      // The sender's own queue is full: let it drain.
      std::this_thread::sleep_for(1ms);
    }
    if (sent >= nextPing) {
      nextPing += 2000;
      // Pings keep the silent peers alive; they acknowledge nothing.
      for (auto& peer : silent) {
        peer->SendTo(port_,
                     {0x03, static_cast<std::uint8_t>(ping), static_cast<std::uint8_t>(ping >> 8)});
        peer->Drain();
      }
      ping++;
    }
  }
  // The relay handles one peer's messages in order: once the join is answered, every event
  // before it has been relayed.
  ASSERT_TRUE(sender.SendJoinArea(multiplayer::AreaId(7)));
  ASSERT_TRUE(sender.WaitForMessage(multiplayer::RelayMessageCode::AreaEvent, 60s)) << Tail();
  const std::size_t peakKib = StatusKib(server_->Pid(), "VmHWM");
  EXPECT_LT(peakKib - std::min(peakKib, baselineKib), 64u * 1024)
      << "baseline " << baselineKib << " KiB, peak " << peakKib << " KiB";
}

}  // namespace
}  // namespace hostile_e2e
