/*
 * Runs a live relay on loopback with real clients to check who receives each kind of event, what
 * gets dropped, and that bad input or a throwing handler leaves routing working. The routing
 * fixture connects four clients and drains their connect notices before a test begins. A check
 * then goes send, Fence, Recipients: the fence follows the event from the same sender, so once it
 * has arrived everywhere, an absent event was really not relayed and no timed wait is needed.
 * Handlers run on the relay thread, so what they record is either atomic or read through
 * OnRelayThread while messages may still arrive.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "relay/server/BadInputLog.h"
#include "relay/server/RelayServerFixture.h"

namespace relay::testing {
namespace {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;
using platform::io::Guid;

constexpr std::uint8_t kEventCode = 42;
// Must differ from kEventCode, or Recipients would count fences as events.
constexpr std::uint8_t kFenceCode = 149;

// The code is the first byte of a message; an empty message matches no code.
bool IsEvent(const ReceivedMessage& m, std::uint8_t code) {
  return !m.bytes.empty() && m.bytes[0] == code;
}

class RelayServerRoutingTest : public RelayServerTest {
 protected:
  void SetUp() override {
    StartServer();
    for (auto& c : clients_) c = ConnectPlayer();
    // Everyone has seen everyone else's connect before a test starts.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // A client is notified of those that connect after it, and learns of earlier ones from its
      // handshake. With four clients, client 0 waits for three notices, client 1 for two, client 2
      // for one and client 3 for none. A leftover notice would fail the tests that expect empty
      // inboxes.
      for (std::size_t n = i + 1; n < clients_.size(); ++n) {
        ASSERT_TRUE(
            clients_[i]->WaitForMessage(RelayMessageCode::OtherPlayerConnectionEvent).has_value());
      }
    }
  }

  RelayTestClient& C(std::size_t i) { return *clients_[i]; }

  // Every client of `inside` joins `area` and the join notices are consumed.
  void Join(std::initializer_list<std::size_t> inside, AreaId area) {
    // Those already in the area. For {0, 1, 2}, client 0 gets one notice when 1 joins and another
    // when 2 joins, while client 1 gets one for 2. The joiner is added after the inner loop
    // because it hears of its own join through AreaEvent instead.
    std::vector<std::size_t> members;
    for (std::size_t i : inside) {
      ASSERT_TRUE(C(i).SendJoinArea(area));
      ASSERT_TRUE(C(i).WaitForMessage(RelayMessageCode::AreaEvent).has_value());
      for (std::size_t m : members)
        ASSERT_TRUE(C(m).WaitForMessage(RelayMessageCode::OtherPlayerAreaEvent));
      members.push_back(i);
    }
  }

  // After the sender's fence (a GlobalAll sent behind the event on the same ordered channel)
  // reached everyone, anything the relay sent for the earlier event has arrived too.
  void Fence(std::size_t sender) {
    // An ASSERT here returns from this helper only, so the calling test carries on after a failed
    // fence. The wait takes just the fence message out of each inbox and leaves the event for
    // Recipients to find.
    ASSERT_TRUE(C(sender).SendCustomEvent(kFenceCode, RelayEventTarget::GlobalAll, {}));
    for (auto& c : clients_) {
      ASSERT_TRUE(c->WaitForMessage([](const ReceivedMessage& m) {
                     return IsEvent(m, kFenceCode);
                   }).has_value());
    }
  }

  // Which clients got the event (consumed), each as many times as it got it.
  std::vector<std::size_t> Recipients(std::uint8_t code = kEventCode) {
    // Ordered by client index, not by arrival. TakeAll empties the inboxes, so messages with other
    // codes are discarded too and the next case starts clean.
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      for (const ReceivedMessage& m : C(i).TakeAll()) {
        if (IsEvent(m, code)) got.push_back(i);
      }
    }
    return got;
  }

  std::array<std::unique_ptr<RelayTestClient>, 4> clients_;
};

TEST_F(RelayServerRoutingTest, EachTargetKindReachesItsGroupByteForByte) {
  // Client 3 stays outside the area, which is what tells the area targets from the global ones.
  Join({0, 1, 2}, AreaId(7));
  world_.Add(multiplayer::NetworkId(C(2).Id(), 9), C(2).Id());
  const std::array<std::uint8_t, 3> payload{1, 2, 3};

  struct Case {
    RelayEventTarget target;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases{
      {RelayEventTarget::AreaOfInterestOthers, {1, 2}},
      {RelayEventTarget::AreaOfInterestAll, {0, 1, 2}},
      {RelayEventTarget::GlobalOthers, {1, 2, 3}},
      {RelayEventTarget::GlobalAll, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target));
    ASSERT_TRUE(C(0).SendCustomEvent(kEventCode, c.target, payload));
    Fence(0);
    EXPECT_EQ(Recipients(), c.expected);
  }

  // Owner of the entity, found through the world.
  platform::io::ByteWriter owner;
  // The entity id travels as a 16-bit creator and a 32-bit sequence, matching the NetworkId added
  // to the world above.
  owner.WriteU16(C(2).Id().Value());
  owner.WriteI32(9);
  ASSERT_TRUE(C(0).SendCustomEvent(kEventCode, RelayEventTarget::EntityOwner, owner.Data()));
  Fence(0);
  EXPECT_EQ(Recipients(), std::vector<std::size_t>{2});

  // Listed players in order, twice when listed twice; an unknown one is logged and skipped.
  const std::vector<PlayerId> targets{C(3).Id(), PlayerId(999), C(3).Id(), C(1).Id()};
  ASSERT_TRUE(C(0).SendCustomEvent(kEventCode, RelayEventTarget::TargetPlayers, payload, targets));
  Fence(0);
  // Targets 3, 999, 3, 1 read back as 1, 3, 3 because Recipients walks the clients by index.
  EXPECT_EQ(Recipients(), (std::vector<std::size_t>{1, 3, 3}));
  EXPECT_TRUE(capture_->Contains("Cannot relay event to peer {UserId} - not connected"));

  // The whole message arrives unchanged.
  ASSERT_TRUE(C(0).SendCustomEvent(kEventCode, RelayEventTarget::GlobalOthers, payload));
  const auto got =
      C(3).WaitForMessage([](const ReceivedMessage& m) { return IsEvent(m, kEventCode); });
  ASSERT_TRUE(got.has_value());
  // The code, the sender id in two bytes with the low one first, the target kind, then the
  // payload. The literal 0 as high byte holds while the sender's id is below 256.
  EXPECT_EQ(got->bytes,
            (std::vector<std::uint8_t>{kEventCode, static_cast<std::uint8_t>(C(0).Id().Value()), 0,
                                       2, 1, 2, 3}));
}

TEST_F(RelayServerRoutingTest, DroppedEventsReachNobodyAndTheRelayGoesOn) {
  // This entity has an owner, but player 0 is refused as a recipient; the missing entity below is
  // in no world entry, so its lookup fails instead. The two drops log different templates.
  world_.Add(multiplayer::NetworkId(PlayerId(0), 5), PlayerId(0));
  platform::io::ByteWriter serverEntity;
  serverEntity.WriteU16(0);
  serverEntity.WriteI32(5);
  platform::io::ByteWriter missingEntity;
  missingEntity.WriteU16(3);
  missingEntity.WriteI32(-1);

  struct Case {
    std::string name;
    std::function<void()> send;
    std::string logTemplate;  // empty: nothing is logged
  };
  const std::vector<Case> cases{
      {"spoofed sender",
       [&] { C(0).SendCustomEvent(kEventCode, RelayEventTarget::GlobalAll, {}, {}, C(1).Id()); },
       "Header sender {Sender} does not match real sender {User}"},
      {"area others outside any area",
       [&] { C(0).SendCustomEvent(kEventCode, RelayEventTarget::AreaOfInterestOthers, {}); }, ""},
      {"area all outside any area",
       [&] { C(0).SendCustomEvent(kEventCode, RelayEventTarget::AreaOfInterestAll, {}); }, ""},
      {"unknown target kind",
       [&] { C(0).SendCustomEvent(kEventCode, static_cast<RelayEventTarget>(9), {}); }, ""},
      {"entity owned by the server",
       [&] {
         C(0).SendCustomEvent(kEventCode, RelayEventTarget::EntityOwner, serverEntity.Data());
       },
       "Cannot relay event for entity {EntityId}, owner is invalid, dropping"},
      {"entity nobody owns",
       [&] {
         C(0).SendCustomEvent(kEventCode, RelayEventTarget::EntityOwner, missingEntity.Data());
       },
       "Cannot relay event for entity {EntityId}, no owner found, dropping"},
      {"truncated header",
       [&] {
         // Ends after one of the two sender id bytes.
         C(0).Send(std::vector<std::uint8_t>{kEventCode, 1});
       },
       std::string(BadInputLog::kTemplate)},
      {"truncated entity id",
       [&] {
         // The header is complete and names the real sender, so the spoofing check cannot be what
         // drops it; one byte of the six-byte entity id follows.
         C(0).Send(std::vector<std::uint8_t>{
             kEventCode, static_cast<std::uint8_t>(C(0).Id().Value()), 0, 4, 1});
       },
       std::string(BadInputLog::kTemplate)},
      {"truncated target list",
       [&] {
         C(0).Send(std::vector<std::uint8_t>{
             kEventCode, static_cast<std::uint8_t>(C(0).Id().Value()), 0, 5, 200, 0, 1});
       },
       std::string(BadInputLog::kTemplate)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is judged on its own log lines; the silent cases require that nothing at all was
    // logged, the fence included.
    capture_->Clear();
    c.send();
    Fence(0);
    EXPECT_TRUE(Recipients().empty());
    if (!c.logTemplate.empty()) {
      EXPECT_TRUE(capture_->Contains(c.logTemplate));
    } else {
      // The streamed front() is evaluated only when the expectation fails, so it is not called on
      // an empty list.
      EXPECT_EQ(capture_->Events().size(), 0u) << capture_->Messages().front();
    }
    // Truncated client input is the client's fault, not a failed server action.
    EXPECT_FALSE(capture_->Contains("Error executing pending action"));
  }
  for (auto& c : clients_) EXPECT_TRUE(c->IsConnected());
}

TEST_F(RelayServerRoutingTest, CodesAClientMayNotSendAreLoggedAndDropped) {
  struct Case {
    std::uint8_t code;
    std::string logTemplate;
  };
  const std::vector<Case> cases{
      {251, "Other player area event from peer {Id} with UserGuid {UserGuid}"},
      {252, "Other player connection event from peer {Id} with UserGuid {UserGuid}"},
      {253, "Area event from peer {Id} with UserGuid {UserGuid}"},
      {255, "Handshake connected from peer {Id} with UserGuid {UserGuid}"},
      {160, "Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}"},
      {249, "Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    capture_->Clear();
    ASSERT_TRUE(C(0).Send(std::vector<std::uint8_t>{c.code, 1, 0, 1, 0, 0, 0, 0}));
    Fence(0);
    EXPECT_TRUE(capture_->Contains(c.logTemplate));
    // Covers the sender as well, and any code: the connect notices and the fence are already
    // consumed, so whatever remains was relayed by mistake.
    for (const std::size_t i : {0, 1, 2, 3}) {
      for (const ReceivedMessage& m : C(i).TakeAll())
        ADD_FAILURE() << "client " << i << " got code " << int(m.bytes[0]);
    }
  }
  EXPECT_TRUE(C(0).IsConnected());
}

// Starts no server in SetUp, so a test can register handlers before the relay runs.
class RelayServerHandlerTest : public RelayServerTest {};

TEST_F(RelayServerHandlerTest, ServerEventsGoToTheirHandlerWithTheRealSender) {
  // StartServer keeps a server that already exists, so the handlers added here are on the one it
  // starts.
  MakeServer();
  std::vector<std::pair<multiplayer::ServerEventHeader, std::vector<std::uint8_t>>> seen;
  server_->ServerEventHandlers.Add(
      static_cast<RelayMessageCode>(200),
      [&](IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader& h,
          platform::io::ByteReader& r) {
        // The handler sees what follows the code: {200, 9, 8} leaves 9 and 8. The message carries
        // no sender, so the id in the header comes from the connection.
        auto rest = r.RemainingBytes();
        seen.emplace_back(h, std::vector<std::uint8_t>(rest.begin(), rest.end()));
      });
  // Reads four bytes, while the message sent to it below has one after its code.
  server_->ServerEventHandlers.Add(
      RelayMessageCode::EcsDelta,
      [](IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader&,
         platform::io::ByteReader& r) { r.ReadU32(); });
  StartServer();
  auto client = ConnectPlayer();
  ASSERT_TRUE(client->Send(std::vector<std::uint8_t>{200, 9, 8}));
  // A handler that fails on a short message is contained to that message.
  ASSERT_TRUE(client->Send(std::vector<std::uint8_t>{250, 1}));
  ASSERT_TRUE(client->Send(std::vector<std::uint8_t>{200, 7}));
  // The vector has no lock, so its size is read on the relay thread. Reaching two also shows that
  // the relay got past the short message sent in between.
  ASSERT_TRUE(WaitUntil([&] { return OnRelayThread([&] { return seen.size(); }) == 2; }));
  EXPECT_EQ(seen[0].first,
            (multiplayer::ServerEventHeader{static_cast<RelayMessageCode>(200), client->Id()}));
  EXPECT_EQ(seen[0].second, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(seen[1].second, (std::vector<std::uint8_t>{7}));
  // The short message is the client's fault: refused on the bad-input path with its sender
  // named, not reported by the scheduler's catch-all as a failed server action.
  EXPECT_TRUE(capture_->Contains(BadInputLog::kTemplate));
  EXPECT_FALSE(capture_->Contains("Error executing pending action"));
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(RelayServerRoutingTest, ThrowingUpdateHandlerDoesNotStopRouting) {
  std::atomic<int> ticks{0};
  // The update handler keeps running until the relay stops, so the relay thread has to end before
  // the counter it increments is destroyed.
  const StopsServerOnExit stop(*this);
  server_->OnServerUpdate.Add([&](IRelayServerNetworkThreadContext&) {
    ++ticks;
    throw std::runtime_error("update failed");
  });
  // The count rises before the throw, so reaching three means the loop survived at least two
  // failed updates.
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
  ASSERT_TRUE(C(0).SendCustomEvent(kEventCode, RelayEventTarget::GlobalOthers, {}));
  Fence(0);
  EXPECT_EQ(Recipients(), (std::vector<std::size_t>{1, 2, 3}));
  // A new connection needs admission and a handshake, so this shows that more than routing between
  // existing peers still works.
  auto late = ConnectPlayer();
  EXPECT_TRUE(late->IsConnected());
  EXPECT_TRUE(capture_->Contains("Unhandled exception in server polling thread"));
}

}  // namespace
}  // namespace relay::testing
