/*
 * Drives the table of connected players through adds, removals, area changes and leaves, and
 * checks that its lookups by peer, player, user and area still describe the same records. Scripted
 * steps run against a fresh table for each case, with the full cross-check repeated after every
 * step and the final order compared at the end. Further tests reach the table through PeerManager,
 * hold a leave open while other changes happen, and fill the manager to its limit. Order matters
 * throughout: players are listed as they connected, and a replaced record moves to the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/server/ConnectedPlayerTable.h"
#include "relay/server/PeerManager.h"

namespace relay {
namespace {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using platform::io::Guid;

// Only the low byte of n is kept, so two users are distinct only for n from 0 to 255.
Guid UserOf(int n) {
  Guid g;
  g.bytes[0] = 0x7C;
  g.bytes[15] = static_cast<std::uint8_t>(n);
  return g;
}

// Every index names the same records: each listed player is found by peer, PlayerId and user;
// each record's area lists it once; each area's members name it as their area; nothing is
// found that is not listed.
void ExpectIndexesAgree(const ConnectedPlayerTable& table, const std::string& where) {
  SCOPED_TRACE(where);
  const auto& list = table.PlayerList();
  // A failed ASSERT returns from this helper alone; the calling test carries on with its next
  // step.
  ASSERT_EQ(table.Count(), list.size());
  ASSERT_LE(table.Count(), table.Capacity());
  for (const PlayerId player : list) {
    EXPECT_EQ(std::count(list.begin(), list.end(), player), 1) << player.Value();
    const ConnectedPlayer* record = table.FindByPlayer(player);
    ASSERT_NE(record, nullptr) << player.Value();
    EXPECT_EQ(record->PlayerId, player);
    // Pointers are compared, not contents: each lookup must reach the one stored record, since a
    // copy would go stale at the next change.
    EXPECT_EQ(table.FindByPeer(record->PeerId), record);
    if (!record->UserGuid.IsEmpty()) {
      EXPECT_EQ(table.FindByUser(record->UserGuid), record);
    }
    if (record->AreaId) {
      const auto* members = table.Members(*record->AreaId);
      ASSERT_NE(members, nullptr) << player.Value();
      EXPECT_EQ(std::count(members->begin(), members->end(), player), 1) << player.Value();
    }
  }
  // The total is checked against the players that have an area. It comes out too low if an area
  // with members is missing from AreaList, and too high if a member has a record but is missing
  // from PlayerList.
  std::size_t memberships = 0;
  for (const AreaId area : table.AreaList()) {
    EXPECT_EQ(std::count(table.AreaList().begin(), table.AreaList().end(), area), 1);
    const auto* members = table.Members(area);
    ASSERT_NE(members, nullptr) << area.Value();
    for (const PlayerId member : *members) {
      const ConnectedPlayer* record = table.FindByPlayer(member);
      ASSERT_NE(record, nullptr) << "member " << member.Value() << " of " << area.Value();
      EXPECT_EQ(record->AreaId, std::optional<AreaId>(area));
      ++memberships;
    }
  }
  const auto inArea = std::count_if(list.begin(), list.end(), [&](PlayerId p) {
    return table.FindByPlayer(p)->AreaId.has_value();
  });
  EXPECT_EQ(memberships, static_cast<std::size_t>(inArea));

  // The view other threads read names the same players, in connect order, and the same count.
  std::vector<Guid> users;
  // Players without a user are skipped here but still counted below, so Users can be shorter than
  // Count: two such players give an empty Users and a Count of 2.
  for (const PlayerId player : list) {
    if (!table.FindByPlayer(player)->UserGuid.IsEmpty()) {
      users.push_back(table.FindByPlayer(player)->UserGuid);
    }
  }
  const auto seen = table.View().Latest();
  EXPECT_EQ(seen->Users, users);
  EXPECT_EQ(seen->Count, static_cast<std::int32_t>(table.Count()));
}

// One call on the table. The meaning of a and b depends on the kind, and expected is whether the
// call should report success; for calls that return an optional, only its presence is compared.
struct Step {
  enum Kind { Add, Remove, Create, Join, Leave, Delete } kind;
  int a = 0;     // Add: PlayerId; Remove: peer; Create/Delete: area; Join/Leave: PlayerId
  int b = 0;     // Add: peer; Join: area
  int user = 0;  // Add: user number, 0 for none
  bool expected = true;
};

// The state after the last step. The players and areas lists are compared in full, but members and
// peers are checked only for the keys given, so leaving one out tests nothing about it.
struct Expected {
  std::vector<int> players;  // connect order
  std::vector<int> areas;    // creation order
  std::map<int, std::vector<int>> members;
  std::map<int, int> peers;  // PlayerId -> peer
};

// Checking after each step, not just at the end, pins a disagreement to the step that caused it,
// even if a later step would hide it.
TEST(ConnectedPlayerTableTest, SequencesKeepEveryIndexInStep) {
  using S = Step;
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
    Expected expected;
  };
  // In the reconnect case, player 1 moves from peer 10 to 11: it is dropped from area 7 and listed
  // again after player 2, giving {2, 1}, and a late removal of peer 10 finds nothing. In the
  // capacity case, with room for 2, player 3 is refused, yet player 2 may return under peer 21
  // because it replaces its own record; once peer 10 is gone, player 3 fits.
  const Case cases[] = {
      {"a disconnect takes the player out of its area; the area stays while others remain",
       8,
       {{S::Add, 1, 10, 1},
        {S::Add, 2, 20, 2},
        {S::Add, 3, 30, 3},
        {S::Create, 7},
        {S::Join, 1, 7},
        {S::Join, 2, 7},
        {S::Remove, 10}},
       {{2, 3}, {7}, {{7, {2}}}, {{2, 20}, {3, 30}}}},
      {"removing the last member with its record ends the area",
       8,
       {{S::Add, 1, 10, 1},
        {S::Create, 7},
        {S::Join, 1, 7},
        {S::Remove, 10},
        {S::Remove, 10, 0, 0, false}},
       {{}, {}, {}, {}}},
      {"a reconnect under a new peer replaces the old record and its membership",
       8,
       {{S::Add, 1, 10, 1},
        {S::Add, 2, 20, 2},
        {S::Create, 7},
        {S::Join, 1, 7},
        {S::Join, 2, 7},
        {S::Add, 1, 11, 1},
        {S::Remove, 10, 0, 0, false}},
       {{2, 1}, {7}, {{7, {2}}}, {{1, 11}, {2, 20}}}},
      {"a peer id given to another player drops the player that held it",
       8,
       {{S::Add, 1, 10, 1}, {S::Create, 3}, {S::Join, 1, 3}, {S::Add, 2, 10, 2}},
       {{2}, {}, {}, {{2, 10}}}},
      {"an area change leaves the old area; joining twice changes nothing",
       8,
       {{S::Add, 1, 10, 1},
        {S::Add, 2, 20, 2},
        {S::Create, 7},
        {S::Create, 8},
        {S::Create, 8, 0, 0, false},
        {S::Join, 1, 7},
        {S::Join, 2, 7},
        {S::Join, 1, 8},
        {S::Join, 1, 8, 0, false},
        {S::Join, 9, 8, 0, false},
        {S::Join, 2, 5, 0, false}},
       {{1, 2}, {7, 8}, {{7, {2}}, {8, {1}}}, {{1, 10}, {2, 20}}}},
      {"leaving and ending areas",
       8,
       {{S::Add, 1, 10, 1},
        {S::Add, 2, 20, 2},
        {S::Create, 7},
        {S::Join, 1, 7},
        {S::Join, 2, 7},
        {S::Leave, 1},
        {S::Leave, 1, 0, 0, false},
        {S::Delete, 7},
        {S::Delete, 7, 0, 0, false},
        {S::Leave, 2, 0, 0, false}},
       {{1, 2}, {}, {}, {{1, 10}, {2, 20}}}},
      {"the table never holds more than its capacity; a replacement still fits",
       2,
       {{S::Add, 1, 10, 1},
        {S::Add, 2, 20, 2},
        {S::Add, 3, 30, 3, false},
        {S::Add, 2, 21, 2},
        {S::Remove, 10},
        {S::Add, 3, 30, 3}},
       {{2, 3}, {}, {}, {{2, 21}, {3, 30}}}},
      {"numbers without a user are found by peer and PlayerId only",
       8,
       {{S::Add, 1, 10, 0}, {S::Add, 2, 20, 0}, {S::Remove, 10}},
       {{2}, {}, {}, {{2, 20}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedPlayerTable table(c.capacity);
    int index = 0;
    for (const Step& s : c.steps) {
      bool result = false;
      switch (s.kind) {
        case S::Add: {
          ConnectedPlayer record;
          record.PlayerId = PlayerId(static_cast<std::uint16_t>(s.a));
          record.PeerId = s.b;
          // Records left without a user must not be taken for the same user: in the last case
          // players 1 and 2 both have none, and adding the second must not replace the first.
          if (s.user != 0) record.UserGuid = UserOf(s.user);
          // Area 99 is never created, so if Add kept it, the cross-check after this step would
          // find no members for it and fail.
          record.AreaId = AreaId(99);  // ignored: a new record is in no area
          result = table.Add(record);
          break;
        }
        case S::Remove:
          result = table.RemoveByPeer(s.a).has_value();
          break;
        case S::Create:
          result = table.CreateArea(AreaId(static_cast<std::uint16_t>(s.a)));
          break;
        case S::Join:
          result = table.JoinArea(PlayerId(static_cast<std::uint16_t>(s.a)),
                                  AreaId(static_cast<std::uint16_t>(s.b)));
          break;
        case S::Leave:
          result = table.LeaveArea(PlayerId(static_cast<std::uint16_t>(s.a))).has_value();
          break;
        case S::Delete:
          result = table.DeleteArea(AreaId(static_cast<std::uint16_t>(s.a)));
          break;
      }
      EXPECT_EQ(result, s.expected) << "step " << index;
      ExpectIndexesAgree(table, "after step " + std::to_string(index));
      ++index;
    }
    std::vector<int> players;
    for (const PlayerId p : table.PlayerList()) players.push_back(p.Value());
    EXPECT_EQ(players, c.expected.players);
    std::vector<int> areas;
    for (const AreaId a : table.AreaList()) areas.push_back(a.Value());
    EXPECT_EQ(areas, c.expected.areas);
    for (const auto& [area, members] : c.expected.members) {
      std::vector<int> got;
      // The pointer is dereferenced as it is, so a case may name an area in members only if that
      // area still exists after its last step.
      for (const PlayerId p : *table.Members(AreaId(static_cast<std::uint16_t>(area))))
        got.push_back(p.Value());
      EXPECT_EQ(got, members) << "area " << area;
    }
    for (const auto& [player, peer] : c.expected.peers) {
      const ConnectedPlayer* record =
          table.FindByPlayer(PlayerId(static_cast<std::uint16_t>(player)));
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->PeerId, peer);
    }
  }
}

// The peer manager's views read the same records the relay's routing does.
TEST(ConnectedPlayerTableTest, PeerManagerViewsReadTheTable) {
  PeerManager peers{platform::logging::Logger("RelayServer")};
  multiplayer::RelayConnectionOptions options;
  options.assignmentMode = multiplayer::PlayerIdAssignmentMode::Automatic;
  PlayerId one;
  PlayerId two;
  // The id has to be assigned before the peer is registered: RegisterPeer is given no user, and
  // the user found in the record further down comes from this assignment.
  ASSERT_TRUE(peers.TryAssignPlayerId(UserOf(1), options, one));
  ASSERT_TRUE(peers.TryAssignPlayerId(UserOf(2), options, two));
  ASSERT_TRUE(peers.RegisterPeer(100, one));
  ASSERT_TRUE(peers.RegisterPeer(200, two));
  // A reference to the manager's own table, so the area made here is one that the manager's
  // disconnect has to clean up.
  ConnectedPlayerTable& table = peers.Players();
  ASSERT_TRUE(table.CreateArea(AreaId(4)));
  ASSERT_TRUE(table.JoinArea(one, AreaId(4)));
  EXPECT_EQ(table.FindByPlayer(one)->UserGuid, UserOf(1));
  EXPECT_TRUE(peers.IsConnected(UserOf(2)));
  EXPECT_EQ(peers.ConnectedUserGuids(), (std::vector<Guid>{UserOf(1), UserOf(2)}));

  (void)peers.HandlePeerDisconnected(100);
  // Peer 100 was the only member of area 4, so its disconnect must clear the user lookup and also
  // end the area, while the second player stays counted.
  EXPECT_FALSE(peers.IsConnected(UserOf(1)));
  EXPECT_EQ(table.FindByUser(UserOf(1)), nullptr);
  EXPECT_EQ(table.Members(AreaId(4)), nullptr);
  EXPECT_TRUE(table.AreaList().empty());
  EXPECT_EQ(peers.ConnectedPeerCount(), 1);
  ExpectIndexesAgree(table, "after the disconnect");
}

// Takes anything that iterates over PlayerIds, so the same helper reads the plain lists and the
// views that include leaving players, keeping their order.
std::vector<int> Ids(const auto& players) {
  std::vector<int> out;
  for (const PlayerId p : players) out.push_back(p.Value());
  return out;
}

// A leave keeps its player listed last, seen by the leaving views alone, for as long as it
// lives; whatever happens meanwhile (a failing handler, a join back, a reconnect) it erases its
// own listing when it ends, and nothing else.
TEST(ConnectedPlayerTableTest, ALeaveListsItsPlayerLastUntilItEndsHoweverItEnds) {
  ConnectedPlayerTable table(8);
  for (int p = 1; p <= 3; ++p) {
    ConnectedPlayer record;
    record.PeerId = p * 10;
    record.PlayerId = PlayerId(static_cast<std::uint16_t>(p));
    record.UserGuid = UserOf(p);
    ASSERT_TRUE(table.Add(record));
  }
  ASSERT_TRUE(table.CreateArea(AreaId(7)));
  for (int p = 1; p <= 3; ++p) ASSERT_TRUE(table.JoinArea(PlayerId(p), AreaId(7)));
  using V = std::vector<int>;
  // Reads the table afresh on each call, and needs area 7 to have a member left, because an area
  // ends with its last one.
  const auto area = [&] { return Ids(table.Members(AreaId(7))->WithLeaving()); };

  try {
    // The leave is local to the try block, so the throw below destroys it during unwinding, just
    // as a failing handler would.
    ConnectedPlayerTable::Leave leaving = table.BeginLeaveArea(PlayerId(1));
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving.Area(), std::optional<AreaId>(AreaId(7)));
    EXPECT_EQ(Ids(*table.Members(AreaId(7))), (V{2, 3}));
    EXPECT_EQ(area(), (V{2, 3, 1}));
    EXPECT_EQ(table.FindByPlayer(PlayerId(1))->AreaId, std::nullopt);
    EXPECT_EQ(table.PlayerAreaWithLeaving(PlayerId(1)), std::optional<AreaId>(AreaId(7)));
    // The cross-check reads only the plain lists, which must already be consistent while the leave
    // is still open.
    ExpectIndexesAgree(table, "while leaving the area");
    // Joining back appends player 1 to the members, {2, 3, 1}, and the open leave still adds its
    // own entry, giving {2, 3, 1, 1}. When the leave ends it must take away just that last entry
    // and not the new membership.
    ASSERT_TRUE(table.JoinArea(PlayerId(1), AreaId(7)));
    EXPECT_EQ(area(), (V{2, 3, 1, 1})) << "joined back ahead of its leave";
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(area(), (V{2, 3, 1}));
  EXPECT_EQ(Ids(*table.Members(AreaId(7))), (V{2, 3, 1}));
  ExpectIndexesAgree(table, "after the leave");

  {
    // Peer 20 is player 2, still a member of area 7 at this point. Its disconnect shows it as
    // leaving in the player list only: Area() is empty, and the area drops it at once, even from
    // the view with leaving players.
    const ConnectedPlayerTable::Leave leaving = table.BeginDisconnect(20);
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving.Area(), std::nullopt);
    EXPECT_EQ(Ids(table.PlayerList()), (V{1, 3}));
    EXPECT_EQ(Ids(table.PlayerList().WithLeaving()), (V{1, 3, 2}));
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.FindByPeer(20), nullptr);
    EXPECT_EQ(table.FindByPlayer(PlayerId(2)), nullptr);
    EXPECT_EQ(table.FindByUser(UserOf(2)), nullptr);
    EXPECT_EQ(area(), (V{3, 1})) << "out of its area at once";
    ExpectIndexesAgree(table, "while disconnecting");
    ConnectedPlayer again;
    again.PeerId = 21;
    again.PlayerId = PlayerId(2);
    again.UserGuid = UserOf(2);
    // The new record comes after players 1 and 3 and ahead of the old leaving entry, hence {1, 3,
    // 2, 2}. The end of the scope removes the old entry and leaves the record under peer 21 alone.
    ASSERT_TRUE(table.Add(again));
    EXPECT_EQ(Ids(table.PlayerList().WithLeaving()), (V{1, 3, 2, 2}));
  }
  EXPECT_EQ(Ids(table.PlayerList().WithLeaving()), (V{1, 3, 2}));
  EXPECT_EQ(table.FindByPeer(21)->PlayerId, PlayerId(2));
  ExpectIndexesAgree(table, "after the reconnect");

  // With nothing to leave, the returned object tests false: no player has peer 99, and player 2
  // came back without an area.
  EXPECT_FALSE(table.BeginDisconnect(99));
  EXPECT_FALSE(table.BeginLeaveArea(PlayerId(2))) << "in no area";
  ConnectedPlayerTable::Leave early = table.BeginLeaveArea(PlayerId(3));
  // Ending by hand removes the leaving entry before the scope closes. A second End does nothing,
  // and neither may the destructor, which runs here only after the table has been cleared.
  early.End();
  early.End();
  EXPECT_EQ(area(), (V{1}));
  EXPECT_EQ(table.PlayerAreaWithLeaving(PlayerId(3)), std::nullopt);

  table.Clear();
  ExpectIndexesAgree(table, "after the clear");
}

// Peer ids and PlayerIds come from remote admissions: the table stops at its capacity.
TEST(ConnectedPlayerTableTest, PeerManagerStopsAtItsCapacity) {
  // No ids are assigned first, so these players have no user and the limit is reached by peer and
  // PlayerId alone. PlayerIds start at 1, peer ids at 0.
  PeerManager peers{platform::logging::Logger("RelayServer")};
  for (std::size_t n = 0; n < PeerManager::kMaxConnectedPlayers; ++n) {
    ASSERT_TRUE(peers.RegisterPeer(static_cast<std::int32_t>(n),
                                   PlayerId(static_cast<std::uint16_t>(n + 1))));
  }
  // Both ids must be unused, or the call would count as a replacement, which is allowed in a full
  // table. That holds for PlayerId 60000 only while kMaxConnectedPlayers stays below 60000.
  EXPECT_FALSE(peers.RegisterPeer(99999, PlayerId(60000)));
  EXPECT_EQ(static_cast<std::size_t>(peers.ConnectedPeerCount()),
            PeerManager::kMaxConnectedPlayers);
  EXPECT_TRUE(peers.Players().IsFull());
}

}  // namespace
}  // namespace relay
