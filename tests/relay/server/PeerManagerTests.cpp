/*
 * Drives PeerManager directly, with no network, through its two jobs: giving users player numbers,
 * and tying peers to those numbers until they disconnect. The Assign helper reduces an assignment
 * to the number given or nullopt, and the capture holds the log lines that tell one kind of
 * refusal or disconnect from another. Order matters within a test, since an assignment or
 * registration changes what later calls return. GoogleTest builds a new fixture for each test, so
 * nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/CaptureSink.h"
#include "relay/server/PeerManager.h"

namespace relay {
namespace {

using multiplayer::PlayerId;
using multiplayer::PlayerIdAssignmentMode;
using multiplayer::RelayConnectionOptions;
using platform::io::Guid;
using Mode = PlayerIdAssignmentMode;

// Builds a distinct, repeatable GUID for each n below 2^24. Three bytes are needed because the
// tests go past 65535: 70000 is 0x011170 and is stored as 01 11 70, whereas two bytes would give
// it the GUID of user 4464, a user who already holds a number. The high byte comes first, so
// byte-wise order follows n.
Guid User(int n) {
  Guid g;
  g.bytes[0] = 0x5A;
  g.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  g.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  g.bytes[15] = static_cast<std::uint8_t>(n);
  return g;
}

RelayConnectionOptions Options(Mode mode, std::uint16_t requested) {
  RelayConnectionOptions o;
  o.assignmentMode = mode;
  o.playerId = PlayerId(requested);
  return o;
}

class PeerManagerTest : public ::testing::Test {
 protected:
  // A result: the number given, or nullopt for a refusal.
  std::optional<std::uint16_t> Assign(int user, Mode mode, std::uint16_t requested = 0) {
    // Starts at a number that no short test expects, so a success that leaves id unwritten shows
    // up as 999 instead of passing as a plausible result.
    PlayerId id(999);
    if (!peers.TryAssignPlayerId(User(user), Options(mode, requested), id)) return std::nullopt;
    return id.Value();
  }

  // Declared before peers, so it is constructed first and destroyed after it; the capture covers
  // the manager's whole life.
  platform::logging::ScopedCapture capture;
  PeerManager peers{platform::logging::Logger("RelayServer")};
};

TEST_F(PeerManagerTest, AssignmentTable) {
  // One call on the case's manager. A null errorLine means the log is not checked for that step,
  // not that it must be empty.
  struct Step {
    int user;
    Mode mode;
    std::uint16_t requested;
    std::optional<std::uint16_t> expected;
    const char* errorLine;  // the Error template of a refusal
  };
  // Steps run in order on one manager, so each builds on the numbers taken before it. counterAfter
  // is the next automatic number once all have run.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint16_t counterAfter;
  };
  const char* kNoneLeft = "No available PlayerId to assign";
  // Only new automatic assignments move the counter. In the second case user 1 gets 1 and the
  // counter becomes 2; user 2 takes 2 by Exact and the counter stays; user 3 finds 2 taken, gets 3
  // and leaves 4. With 10 and 11 taken, AtLeast 10 gives 12 and the counter is still 1. Automatic
  // ignores the requested number, as the 77 shows.
  const Case cases[] = {
      {"automatic counts from 1",
       {{1, Mode::Automatic, 0, 1, nullptr}, {2, Mode::Automatic, 77, 2, nullptr}},
       3},
      {"automatic skips a number taken by exact",
       {{1, Mode::Automatic, 0, 1, nullptr},
        {2, Mode::Exact, 2, 2, nullptr},
        {3, Mode::Automatic, 0, 3, nullptr}},
       4},
      {"at least takes the lowest free number",
       {{1, Mode::Exact, 10, 10, nullptr},
        {2, Mode::Exact, 11, 11, nullptr},
        {3, Mode::AtLeast, 10, 12, nullptr}},
       1},
      {"at least 0 is refused", {{1, Mode::AtLeast, 0, std::nullopt, kNoneLeft}}, 1},
      {"exact 0 is refused",
       {{1, Mode::Exact, 0, std::nullopt, "Cannot assign PlayerId.Invalid"}},
       1},
      {"exact taken by another user",
       {{1, Mode::Exact, 5, 5, nullptr},
        {2, Mode::Exact, 5, std::nullopt, "PlayerId {Id} is already assigned to another user"}},
       1},
      {"at least 65535 when free", {{1, Mode::AtLeast, 65535, 65535, nullptr}}, 1},
      {"at least 65535 when taken ends the scan",
       {{1, Mode::Exact, 65535, 65535, nullptr},
        {2, Mode::AtLeast, 65535, std::nullopt, kNoneLeft}},
       1},
      {"known user keeps its number in automatic mode",
       {{1, Mode::Exact, 4, 4, nullptr}, {1, Mode::Automatic, 0, 4, nullptr}},
       1},
      {"known user: exact match",
       {{1, Mode::Exact, 4, 4, nullptr}, {1, Mode::Exact, 4, 4, nullptr}},
       1},
      {"known user: exact mismatch",
       {{1, Mode::Exact, 4, 4, nullptr},
        {1, Mode::Exact, 5, std::nullopt,
         "PlayerId {PlayerId} does not match expected PlayerId {OptionsPlayerId} for user "
         "{OptionsUserGuid}"}},
       1},
      {"known user: at least below the kept number",
       {{1, Mode::Exact, 4, 4, nullptr}, {1, Mode::AtLeast, 3, 4, nullptr}},
       1},
      {"known user: at least above the kept number",
       {{1, Mode::Exact, 4, 4, nullptr},
        {1, Mode::AtLeast, 5, std::nullopt,
         "PlayerId {PlayerId} is less than expected PlayerId {OptionsPlayerId} for user "
         "{OptionsUserGuid}"}},
       1},
      {"known user: unknown mode keeps the number",
       {{1, Mode::Automatic, 0, 1, nullptr}, {1, static_cast<Mode>(3), 0, 1, nullptr}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager per case, in place of the fixture's peers, so numbers and counter start
    // afresh.
    PeerManager fresh{platform::logging::Logger("RelayServer")};
    capture->Clear();
    for (const Step& s : c.steps) {
      PlayerId id(999);
      const bool ok = fresh.TryAssignPlayerId(User(s.user), Options(s.mode, s.requested), id);
      EXPECT_EQ(ok ? std::optional<std::uint16_t>(id.Value()) : std::nullopt, s.expected);
      if (s.errorLine != nullptr) {
        const auto lines = capture->WithTemplate(s.errorLine);
        // Counts over the whole case, so a case can expect a given refusal template only once. It
        // must be an ASSERT because lines[0] is read next; a failure also skips the remaining
        // cases.
        ASSERT_EQ(lines.size(), 1u) << s.errorLine;
        EXPECT_EQ(lines[0].level, platform::logging::Level::Error);
      }
    }
    EXPECT_EQ(fresh.NextAutomaticPlayerId(), c.counterAfter);
  }
}

TEST_F(PeerManagerTest, ReconnectLogsTheKeptNumber) {
  ASSERT_EQ(Assign(1, Mode::Automatic), 1);
  ASSERT_EQ(Assign(1, Mode::Automatic), 1);
  const auto lines = capture->WithTemplate(
      "User with GUID {UserGuid} reconnected, using existing UserId {PlayerId}");
  // Exactly one line after two calls: the first assignment must not be logged as a reconnect.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::logging::Level::Information);
  EXPECT_NE(lines[0].Render(false).find("PlayerId[1]"), std::string::npos);
}

// The mode decides how a new user's number is chosen, so an unknown one throws here, while a known
// user just keeps its number, as the table's last case shows. The empty map proves that the throw
// leaves no half-made assignment.
TEST_F(PeerManagerTest, UnknownModeForANewUserThrows) {
  EXPECT_THROW(Assign(1, static_cast<Mode>(3)), std::out_of_range);
  EXPECT_THROW(Assign(1, static_cast<Mode>(255)), std::out_of_range);
  EXPECT_EQ(peers.UserMap().Forward().Count(), 0u);
}

TEST_F(PeerManagerTest, EveryNumberGivenRefusesNewUsersInEveryMode) {
  // ASSERT stops at the first wrong number instead of reporting tens of thousands of follow-on
  // failures.
  for (int n = 1; n <= 65535; ++n) ASSERT_EQ(Assign(n, Mode::Automatic), n);
  // The 16-bit counter has gone from 65535 to 0, which is never given out as a number.
  EXPECT_EQ(peers.NextAutomaticPlayerId(), 0);
  EXPECT_EQ(Assign(70000, Mode::Automatic), std::nullopt);
  EXPECT_EQ(Assign(70000, Mode::AtLeast, 1), std::nullopt);
  EXPECT_EQ(Assign(70000, Mode::AtLeast, 65000), std::nullopt);
  EXPECT_EQ(Assign(70000, Mode::Exact, 65535), std::nullopt);
  // One line from Automatic and two from AtLeast; the Exact refusal is logged under a different
  // template.
  EXPECT_EQ(capture->WithTemplate("No available PlayerId to assign").size(), 3u);
  // Known users still get their numbers back.
  EXPECT_EQ(Assign(65535, Mode::Exact, 65535), 65535);
}

TEST_F(PeerManagerTest, CounterPassesTheTopOnceAndStaysAtZero) {
  // Taken out of turn so that the counter meets an occupied number just below the top.
  ASSERT_EQ(Assign(1, Mode::Exact, 65534), 65534);
  // Walk the counter to the top by giving away 1 .. 65533 automatically.
  for (int n = 2; n <= 65534; ++n) ASSERT_EQ(Assign(n, Mode::Automatic), n - 1);
  EXPECT_EQ(Assign(65535, Mode::Automatic), 65535);  // 65534 is skipped
  EXPECT_EQ(peers.NextAutomaticPlayerId(), 0);
  EXPECT_EQ(Assign(65536, Mode::Automatic), std::nullopt);
}

TEST_F(PeerManagerTest, ConnectionLifecycle) {
  ASSERT_EQ(Assign(1, Mode::Automatic), 1);
  ASSERT_EQ(Assign(2, Mode::Automatic), 2);
  // Holding a number is not being connected; that takes a registered peer.
  EXPECT_FALSE(peers.IsConnected(User(1)));
  EXPECT_EQ(peers.ConnectedPeerCount(), 0);

  Guid user;
  ASSERT_TRUE(peers.TryGetUserGuid(PlayerId(1), user));
  EXPECT_EQ(user, User(1));
  peers.RegisterPeer(100, PlayerId(1));
  peers.MarkHandshakeCompleted(100);
  peers.RegisterPeer(200, PlayerId(2));
  peers.MarkHandshakeCompleted(200);
  EXPECT_TRUE(peers.IsConnected(User(1)));
  EXPECT_TRUE(peers.IsHandshakeCompleted(100));
  EXPECT_EQ(peers.ConnectedPeerCount(), 2);
  auto connected = peers.ConnectedUserGuids();
  // Sorted so that the check does not depend on the order in which the manager lists users.
  std::sort(connected.begin(), connected.end());
  EXPECT_EQ(connected, (std::vector<Guid>{User(1), User(2)}));

  PlayerId playerId;
  PeerManager::PeerId peerId = 0;
  ASSERT_TRUE(peers.TryGetPlayerId(User(2), playerId));
  // Goes from user to peer in two steps: User(2) gives number 2, which gives peer 200.
  ASSERT_TRUE(peers.TryGetPeerId(playerId, peerId));
  EXPECT_EQ(peerId, 200);

  capture->Clear();
  const auto [gone, goneUser] = peers.HandlePeerDisconnected(100);
  EXPECT_EQ(gone, PlayerId(1));
  EXPECT_EQ(goneUser, User(1));
  EXPECT_TRUE(capture->Contains("Peer {PlayerId} (user [{Guid}]) disconnected"));
  EXPECT_FALSE(capture->Contains("Peer {Id} disconnected before handshake completed"));
  EXPECT_FALSE(peers.IsConnected(User(1)));
  EXPECT_FALSE(peers.IsHandshakeCompleted(100));
  EXPECT_EQ(peers.ConnectedPeerCount(), 1);
  // The number is kept for the next connection.
  EXPECT_EQ(Assign(1, Mode::Automatic), 1);
}

TEST_F(PeerManagerTest, RegisteringAPlayerUnderASecondPeerDropsTheFirst) {
  ASSERT_EQ(Assign(1, Mode::Automatic), 1);
  peers.RegisterPeer(100, PlayerId(1));
  peers.RegisterPeer(101, PlayerId(1));
  EXPECT_EQ(peers.ConnectedPeerCount(), 1);
  PeerManager::PeerId peerId = 0;
  ASSERT_TRUE(peers.TryGetPeerId(PlayerId(1), peerId));
  EXPECT_EQ(peerId, 101);
  PlayerId playerId;
  // The lookup from peer to player must go as well, or the replaced peer 100 would still resolve
  // to player 1.
  EXPECT_FALSE(peers.TryGetPlayerIdOfPeer(100, playerId));
}

TEST_F(PeerManagerTest, UnknownPeersDisconnect) {
  ASSERT_EQ(Assign(1, Mode::Automatic), 1);
  // Admitted, but its connection handling never ran.
  const auto result = peers.HandlePeerDisconnected(55);
  // PlayerId::Server with an empty GUID is the result when no user can be named for the peer.
  EXPECT_EQ(result.first, PlayerId::Server);
  EXPECT_TRUE(result.second.IsEmpty());
  const auto warning = capture->WithTemplate("Peer {Id} disconnected before handshake completed");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, platform::logging::Level::Warning);
  EXPECT_TRUE(capture->Contains("Peer {PlayerId} disconnected, but no associated UserId found"));
  // User 1's assignment survives, since peer 55 was never tied to it.
  EXPECT_EQ(peers.UserMap().Forward().Count(), 1u);

  // A peer registered under a number no user holds.
  capture->Clear();
  peers.RegisterPeer(56, PlayerId(40));
  peers.MarkHandshakeCompleted(56);
  const auto orphan = peers.HandlePeerDisconnected(56);
  // Same result as for an unregistered peer, so only the log template tells the two apart.
  EXPECT_EQ(orphan.first, PlayerId::Server);
  EXPECT_TRUE(capture->Contains(
      "Peer {PlayerId} disconnected, but no associated UserId found in known players"));
  // The registration is removed even though no user was found for number 40.
  EXPECT_EQ(peers.ConnectedPeerCount(), 0);
}

}  // namespace
}  // namespace relay
