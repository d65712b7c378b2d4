#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/server/BadInputLog.h"
#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;

std::uint8_t Lo(PlayerId id) { return static_cast<std::uint8_t>(id.Value() & 0xFF); }

// The relay's events as a subscriber sees them, in order.
class EventLog {
 public:
  void Attach(RelayServer& server) {
    server.OnAreaCreated.Add([this](auto&, AreaId a) { Add("created " + a.ToString()); });
    server.OnAreaDeleted.Add([this](auto&, AreaId a) { Add("deleted " + a.ToString()); });
    server.OnPlayerJoinedArea.Add([this](auto&, PlayerId p, AreaId a) {
      Add("joined " + p.ToString() + " " + a.ToString());
    });
    server.OnPlayerLeftArea.Add(
        [this](auto&, PlayerId p, AreaId a) { Add("left " + p.ToString() + " " + a.ToString()); });
    server.OnPlayerDisconnected.Add([this](auto&, PlayerId p, const platform::io::Guid&, auto) {
      Add("disconnected " + p.ToString());
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RelayServerAreaTest : public RelayServerTest {
 protected:
  void SetUp() override {
    MakeServer();
    events_.Attach(*server_);
    StartServer();
    a_ = ConnectPlayer();
    b_ = ConnectPlayer();
    c_ = ConnectPlayer();
    ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
    ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
    ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
  }

  // The relay thread has handled everything `client` sent so far.
  void Settle(RelayTestClient& client) {
    ASSERT_TRUE(client.SendCustomEvent(149, RelayEventTarget::GlobalAll, {}));
    // Its own fence: the others' fences reach it too.
    const PlayerId self = client.Id();
    ASSERT_TRUE(client.WaitForMessage([self](const ReceivedMessage& m) {
      return m.bytes.size() >= 3 && m.bytes[0] == 149 &&
             (m.bytes[1] | m.bytes[2] << 8) == self.Value();
    }));
  }

  std::vector<AreaId> Areas() {
    return OnRelayThread([&] { return server_->NetworkContext().AreaList(); });
  }
  std::vector<PlayerId> Members(AreaId area) {
    return OnRelayThread([&] { return server_->NetworkContext().AreaPlayers(area); });
  }

  EventLog events_;
  std::unique_ptr<RelayTestClient> a_, b_, c_;
};

TEST_F(RelayServerAreaTest, JoinAndLeaveSendAreaMessagesAndRaiseEventsInOrder) {
  ASSERT_TRUE(a_->SendJoinArea(AreaId(7)));
  const auto first = a_->WaitForMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, (std::vector<std::uint8_t>{253, Lo(a_->Id()), 0, 1, 7, 0, 0, 0}));
  events_.Take();  // connects

  ASSERT_TRUE(b_->SendJoinArea(AreaId(7)));
  const auto second = b_->WaitForMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes,
            (std::vector<std::uint8_t>{253, Lo(b_->Id()), 0, 1, 7, 0, 1, 0, Lo(a_->Id()), 0}));
  const auto told = a_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->bytes, (std::vector<std::uint8_t>{251, Lo(b_->Id()), 0, 1}));

  ASSERT_TRUE(a_->SendLeaveArea());
  const auto left = a_->WaitForMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->bytes, (std::vector<std::uint8_t>{253, Lo(a_->Id()), 0, 0}));
  const auto toldLeft = b_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(toldLeft.has_value());
  EXPECT_EQ(toldLeft->bytes, (std::vector<std::uint8_t>{251, Lo(a_->Id()), 0, 0}));

  ASSERT_TRUE(b_->SendLeaveArea());
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::AreaEvent));
  Settle(*b_);
  const std::string a = a_->Id().ToString(), b = b_->Id().ToString(), area = AreaId(7).ToString();
  EXPECT_EQ(events_.Take(),
            (std::vector<std::string>{"joined " + b + " " + area, "left " + a + " " + area,
                                      "left " + b + " " + area, "deleted " + area}));
  EXPECT_TRUE(capture_->Contains("Removing area {AreaId} from netContext (count {Count})"));
  EXPECT_TRUE(Areas().empty());
  EXPECT_EQ(c_->CountInInbox(RelayMessageCode::OtherPlayerAreaEvent), 0u);
}

TEST_F(RelayServerAreaTest, RepeatedJoinAndLeaveOutsideAnAreaOnlyLog) {
  ASSERT_TRUE(a_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  events_.Take();
  ASSERT_TRUE(a_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(c_->SendLeaveArea());
  Settle(*a_);
  Settle(*c_);
  EXPECT_TRUE(capture_->Contains("Player {PlayerId} already in area {AreaId}, ignoring"));
  EXPECT_TRUE(capture_->Contains("Player {PlayerId} tried to leave area, but is not in any area"));
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(
      a_->CountInInbox(RelayMessageCode::AreaEvent) + c_->CountInInbox(RelayMessageCode::AreaEvent),
      0u);
}

TEST_F(RelayServerAreaTest, JoinWhileInAnotherAreaLeavesTheOldAreaFirst) {
  ASSERT_TRUE(a_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
  events_.Take();

  // b moves to 8: 7 keeps only a, who is told b left; b gets its leave then its join.
  ASSERT_TRUE(b_->SendJoinArea(AreaId(8)));
  const auto leave = b_->WaitForMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(leave.has_value());
  EXPECT_EQ(leave->bytes, (std::vector<std::uint8_t>{253, Lo(b_->Id()), 0, 0}));
  const auto join = b_->WaitForMessage(RelayMessageCode::AreaEvent);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->bytes, (std::vector<std::uint8_t>{253, Lo(b_->Id()), 0, 1, 8, 0, 0, 0}));
  const auto told = a_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->bytes, (std::vector<std::uint8_t>{251, Lo(b_->Id()), 0, 0}));
  EXPECT_EQ(Members(AreaId(7)), std::vector<PlayerId>{a_->Id()});
  EXPECT_EQ(Members(AreaId(8)), std::vector<PlayerId>{b_->Id()});

  // a moves too: area 7 empties and ends.
  ASSERT_TRUE(a_->SendJoinArea(AreaId(8)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
  const std::string a = a_->Id().ToString(), b = b_->Id().ToString();
  const std::string seven = AreaId(7).ToString(), eight = AreaId(8).ToString();
  EXPECT_EQ(events_.Take(),
            (std::vector<std::string>{"left " + b + " " + seven, "created " + eight,
                                      "joined " + b + " " + eight, "left " + a + " " + seven,
                                      "deleted " + seven, "joined " + a + " " + eight}));
  EXPECT_EQ(Areas(), std::vector<AreaId>{AreaId(8)});

  // Area-scoped events of the old area no longer reach the mover.
  ASSERT_TRUE(c_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(c_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(c_->SendCustomEvent(42, RelayEventTarget::AreaOfInterestOthers, {}));
  Settle(*c_);
  ASSERT_TRUE(a_->WaitForMessage([](const ReceivedMessage& m) { return m.bytes[0] == 149; }));
  ASSERT_TRUE(b_->WaitForMessage([](const ReceivedMessage& m) { return m.bytes[0] == 149; }));
  for (const auto& m : a_->TakeAll()) EXPECT_NE(m.bytes[0], 42);
  for (const auto& m : b_->TakeAll()) EXPECT_NE(m.bytes[0], 42);
}

TEST_F(RelayServerAreaTest, FloodOfJoinsIntoNewAreasKeepsOneAreaPerPlayer) {
  constexpr int kJoins = 200;
  for (int i = 1; i <= kJoins; ++i)
    ASSERT_TRUE(a_->SendJoinArea(AreaId(static_cast<std::uint16_t>(i))));
  Settle(*a_);
  EXPECT_EQ(Areas(), std::vector<AreaId>{AreaId(kJoins)});
  // The others are untouched and routing still works.
  ASSERT_TRUE(b_->SendCustomEvent(42, RelayEventTarget::GlobalOthers, {}));
  EXPECT_TRUE(c_->WaitForMessage([](const ReceivedMessage& m) { return m.bytes[0] == 42; }));
}

TEST_F(RelayServerAreaTest, AreaRequestNamingAnotherPlayerDisconnectsOnlyTheSender) {
  ASSERT_TRUE(b_->SendJoinArea(AreaId(3)));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->SendJoinArea(AreaId(3)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
  events_.Take();

  // a asks to take b out of its area.
  ASSERT_TRUE(a_->SendLeaveArea(b_->Id()));
  ASSERT_TRUE(a_->WaitForDisconnect().has_value());
  EXPECT_TRUE(
      capture_->Contains("Player {Id} sent invalid player ID, should be {SenderId}, got "
                         "{ActualPlayerId} disconnecting..."));
  // a's own disconnect handling ran: its area leave, then the 252 notice.
  const auto leftNotice = b_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent);
  ASSERT_TRUE(leftNotice.has_value());
  EXPECT_EQ(leftNotice->bytes, (std::vector<std::uint8_t>{251, Lo(a_->Id()), 0, 0}));
  const auto gone = c_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->bytes, (std::vector<std::uint8_t>{252, Lo(a_->Id()), 0, 0}));
  Settle(*c_);
  const std::string a = a_->Id().ToString();
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{"left " + a + " " + AreaId(3).ToString(),
                                                      "disconnected " + a}));
  EXPECT_EQ(Members(AreaId(3)), std::vector<PlayerId>{b_->Id()});
  EXPECT_TRUE(b_->IsConnected());
  EXPECT_TRUE(c_->IsConnected());

  // The same check guards joins; truncated requests only fail their own handling.
  ASSERT_TRUE(c_->Send(std::vector<std::uint8_t>{254, Lo(c_->Id())}));
  ASSERT_TRUE(c_->Send(std::vector<std::uint8_t>{254, Lo(c_->Id()), 0, 1, 9}));
  Settle(*c_);
  EXPECT_TRUE(c_->IsConnected());
  ASSERT_TRUE(c_->SendJoinArea(AreaId(3), b_->Id()));
  ASSERT_TRUE(c_->WaitForDisconnect().has_value());
  EXPECT_TRUE(b_->IsConnected());
}

TEST_F(RelayServerAreaTest, DisconnectInAnAreaLeavesItBeforeTheConnectionNotice) {
  ASSERT_TRUE(a_->SendJoinArea(AreaId(5)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b_->SendJoinArea(AreaId(5)));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
  b_->TakeAll();
  a_->Disconnect();
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
  // On the same ordered channel, the area notice arrived first and still waits in the inbox.
  const auto earlier = b_->TakeAll();
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].bytes, (std::vector<std::uint8_t>{251, Lo(a_->Id()), 0, 0}));
  EXPECT_EQ(Members(AreaId(5)), std::vector<PlayerId>{b_->Id()});
}

// A player that disconnected while in an area used to be sent its own 253 leave after its
// connection had ended; the transport refused it, and every routine disconnect wrote the
// Warning "Sends refused so far: 1 to peers already ending, ..." from the line cap that
// hostile input shares. The ended player is not sent its leave, the others still are, and a
// send to an ending peer is no refusal worth a Warning.
TEST_F(RelayServerAreaTest, ARoutineDisconnectInAnAreaWritesNoRefusalWarning) {
  ASSERT_TRUE(a_->SendJoinArea(AreaId(6)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(b_->SendJoinArea(AreaId(6)));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::AreaEvent));
  a_->Disconnect();
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
  ASSERT_TRUE(b_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
  // Passes of the relay's transport after the disconnect, each of which reports refusals.
  Settle(*b_);
  Settle(*c_);
  for (const auto& event : capture_->Events()) {
    EXPECT_EQ(event.messageTemplate.find("Sends refused so far"), std::string::npos)
        << event.Render(false);
  }
}

// A subscriber that fails while a disconnecting player leaves its area must not leave the
// player listed (the user could never connect again) nor the area it emptied behind.
TEST_F(RelayServerAreaTest, FailingLeaveHandlerOnDisconnectStillForgetsThePlayerAndItsArea) {
  server_->OnPlayerLeftArea.Add(
      [](auto&, PlayerId, AreaId) { throw std::runtime_error("leave handler failed"); });
  const platform::io::Guid user = platform::io::Guid::NewGuid();
  auto d = ConnectPlayer(user);
  ASSERT_TRUE(d->SendJoinArea(AreaId(9)));
  ASSERT_TRUE(d->WaitForMessage(RelayMessageCode::AreaEvent));
  d->Disconnect();
  ASSERT_TRUE(
      WaitUntil([&] { return capture_->Contains("Error handling peer disconnected event"); }));
  EXPECT_FALSE(OnRelayThread([&] { return peers_.IsConnected(user); }));
  EXPECT_TRUE(Areas().empty());

  auto again = ConnectPlayer(user);
  EXPECT_TRUE(again->IsConnected());
  EXPECT_EQ(OnRelayThread([&] { return server_->NetworkContext().ConnectedPlayerList().size(); }),
            4u);
  EXPECT_EQ(OnRelayThread([&] { return peers_.ConnectedPeerCount(); }), 4);
}

// A subscriber that failed while a disconnecting player left its area used to cut the
// disconnect handling short: the area it emptied ended without OnAreaDeleted, the others got
// no 252 notice, and OnPlayerDisconnected and the player count report never came. Every step
// runs whatever a handler does, and the failure is logged.
TEST_F(RelayServerAreaTest, FailingLeaveHandlerOnDisconnectSkipsNoStepOfTheDisconnect) {
  server_->OnPlayerLeftArea.Add(
      [](auto&, PlayerId, AreaId) { throw std::runtime_error("leave handler failed"); });
  auto d = ConnectPlayer();
  const PlayerId gone = d->Id();
  ASSERT_TRUE(d->SendJoinArea(AreaId(9)));
  ASSERT_TRUE(d->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent));
  const auto reported = telemetry_.WaitForCounts(4).size();
  events_.Take();
  d->Disconnect();
  const auto notice = a_->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent);
  ASSERT_TRUE(notice) << "the others hear of the leave";
  EXPECT_EQ(notice->bytes, (std::vector<std::uint8_t>{252, Lo(gone), 0, 0}));
  ASSERT_TRUE(
      WaitUntil([&] { return capture_->Contains("Error handling peer disconnected event"); }));
  const std::string area = AreaId(9).ToString();
  EXPECT_EQ(events_.Take(),
            (std::vector<std::string>{"left " + gone.ToString() + " " + area, "deleted " + area,
                                      "disconnected " + gone.ToString()}));
  EXPECT_TRUE(capture_->Contains("Removing area {AreaId} from netContext (count {Count})"));
  const auto counts = telemetry_.WaitForCounts(reported + 1);
  ASSERT_GT(counts.size(), reported) << "the player count is reported";
  EXPECT_EQ(counts.back(), 3);
}

// The routine lines of areas and admission used to share the 10-lines-a-second cap of refused
// client messages, so a client's flood of bad messages hid them. Each kind has its own cap.
TEST_F(RelayServerAreaTest, AClientsFloodOfBadMessagesHidesNoRoutineLine) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c_->Send(std::vector<std::uint8_t>{253, 0, 0, 0}));
  Settle(*c_);
  ASSERT_TRUE(capture_->Contains("Area event from peer {Id} with UserGuid {UserGuid}"));
  ASSERT_TRUE(a_->SendJoinArea(AreaId(7)));
  ASSERT_TRUE(a_->WaitForMessage(RelayMessageCode::AreaEvent));
  ASSERT_TRUE(a_->SendLeaveArea());
  Settle(*a_);
  EXPECT_TRUE(capture_->Contains("Removing area {AreaId} from netContext (count {Count})"));
  RelayTestClient refused;
  ASSERT_TRUE(refused.Connect(Port(), OptionsFor(multiplayer::ConnectionTicket{})));
  EXPECT_TRUE(WaitUntil([&] {
    return capture_->Contains("Connection request from [{Ip}] rejected: invalid or expired ticket");
  }));
}

// A burst of refused messages and then silence: the count of the lines the cap held back used
// to wait for a next refused message, which never came. It is written once the second closes.
TEST_F(RelayServerAreaTest, TheCountOfABurstOfRefusedMessagesIsWrittenAfterSilence) {
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(c_->Send(std::vector<std::uint8_t>{253, 0, 0, 0}));
  }
  Settle(*c_);
  const auto countsWritten = [&] {
    std::uint64_t written =
        capture_->WithTemplate("Area event from peer {Id} with UserGuid {UserGuid}").size();
    for (const auto& line : capture_->WithTemplate(BadInputLog::kSuppressedTemplate)) {
      written += std::stoull(line.Render(false));
    }
    return written;
  };
  EXPECT_TRUE(WaitUntil([&] { return countsWritten() == kBurst; }, std::chrono::seconds(5)))
      << countsWritten() << " of " << kBurst << " refusals written or counted";
}

}  // namespace
}  // namespace relay::testing
