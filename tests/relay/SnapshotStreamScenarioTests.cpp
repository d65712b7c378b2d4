#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "ReplicationScenarioServer.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "relay/replication/ReplicationOutbox.h"
#include "support/WaitFor.h"

// Worlds whose snapshot is larger than a peer's queued bound (8 MiB) reach a newcomer over
// real UDP in parts, while the world changes under them: the streams of the replication
// outbox (ReplicationOutbox), which feed a recipient's queue up to kStreamQueueFill. The old
// relay queued such a snapshot whole, which does not fit: the newcomer was disconnected at
// once and got nothing.
namespace relay_test {
namespace {

using platform::ecs::Entity;
using relay::ReplicationOutbox;

// Under ThreadSanitizer, whose runs look for races rather than sizes, a fifth of the world
// takes the same path (parts) in a fifth of the time.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAY_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(RELAY_TEST_UNDER_TSAN)
constexpr std::size_t kHundredThousand = 20'000;
#else
constexpr std::size_t kHundredThousand = 100'000;
#endif

// One snapshot message read as a client of the test world reads it: its records and, per
// entity, the hit points and note its body carries.
struct Part {
  NetworkId scope;
  std::vector<MetadataComponent> records;
  std::map<NetworkId, std::int32_t> hp;
  std::map<NetworkId, std::string> note;
};

Part ReadPart(const std::vector<std::uint8_t>& bytes) {
  platform::io::ByteReader r(bytes);
  Part part;
  r.Skip(1);
  part.scope = NetworkId::Read(r);
  const std::int32_t count = r.ReadI32();
  for (std::int32_t i = 0; i < count; ++i) part.records.push_back(MetadataComponent::Read(r));
  while (!r.AtEnd()) {
    const std::uint8_t component = r.ReadU8();
    const std::int32_t n = r.ReadI32();
    for (std::int32_t i = 0; i < n; ++i) {
      const NetworkId id = NetworkId::Read(r);
      switch (component) {
        case 0:
          multiplayer::PlayerScopeComponent{}.Deserialize(r);
          break;
        case 1:
          multiplayer::AreaScopeComponent{}.Deserialize(r);
          break;
        case 2:
          part.hp[id] = r.ReadI32();
          break;
        case 3:
          r.Skip(16);
          break;
        case 4:
          part.note[id] = r.ReadString();
          break;
        default:
          throw std::runtime_error("unknown component " + std::to_string(component));
      }
    }
  }
  return part;
}

// A note long enough that 100,000 monsters make a snapshot of about 9 MB.
std::string Note(std::size_t i) { return "monster " + std::to_string(i) + std::string(40, '.'); }

// `count` monsters with this file's notes (see PopulateMonsters).
std::vector<NetworkId> Populate(ScenarioServer& server, std::size_t count,
                                std::optional<Entity> scope = std::nullopt) {
  return PopulateMonsters(server, count, Note, scope);
}

// Reads the client's snapshot messages (or with `code` 248 its entity-created messages) of
// `scope` from `from` on until `done` holds for what they carried; false when the deadline
// passes first.
template <class Done>
bool ReadParts(ScenarioClient& client, NetworkId scope, std::vector<Part>& parts, std::size_t& from,
               Done&& done, std::uint8_t code = 249) {
  while (!done()) {
    std::size_t at = 0;
    const auto m = client.WaitFor(
        [&](const Received& r) {
          return r.Code() == code && ReadEntityMessage(r.bytes).scope == scope;
        },
        &at, from);
    if (!m) return false;
    from = at + 1;
    parts.push_back(ReadPart(m->bytes));
  }
  return true;
}

// Of the entities a stream has yet to send (its list's tail), deletes the three before the last
// and names the last, which the caller changes.
struct UnsentTail {
  std::vector<NetworkId> deleted;
  Entity last;
  NetworkId lastId;
};

UnsentTail DeleteThreeBeforeLast(platform::ecs::EntityStore& world,
                                 const std::vector<Entity>& list) {
  const auto idOf = [&](Entity e) { return world.Read<MetadataComponent>(e).Id(); };
  UnsentTail tail{{}, list.back(), idOf(list.back())};
  for (std::size_t i = list.size() - 4; i < list.size() - 1; ++i) {
    tail.deleted.push_back(idOf(list[i]));
    world.Delete(list[i]);
  }
  return tail;
}

// What the parts read so far tell: each entity's id once, and now and then the relay's queue
// for the recipient (its peak and its bound) while they arrive.
struct PartTally {
  std::set<NetworkId> seen;
  std::size_t duplicates = 0;
  std::size_t peakQueued = 0;
  std::size_t limit = 0;

  void Count(ScenarioServer& server, const ScenarioClient& client, const std::vector<Part>& parts) {
    if (parts.empty()) return;
    for (const auto& r : parts.back().records) duplicates += seen.insert(r.Id()).second ? 0 : 1;
    if (parts.size() % 16 != 1) return;
    const auto room = server.OnRelayThread([&](relay::RelayComposition& c) {
      return c.Relay().QueueRoom(client.id).value_or(platform::transport::SendRoom{});
    });
    peakQueued = std::max(peakQueued, room.queued);
    limit = room.limit;
  }
};

TEST(SnapshotStreamScenario, ANewcomerReceivesAWorldOfAHundredThousandEntitiesWithinItsQueueBound) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr std::size_t kEntities = kHundredThousand;
  const std::vector<NetworkId> ids = Populate(server, kEntities);
  const std::map<NetworkId, std::size_t> index = [&] {
    std::map<NetworkId, std::size_t> m;
    for (std::size_t i = 0; i < ids.size(); ++i) m[ids[i]] = i;
    return m;
  }();

  ScenarioClient newcomer;
  ASSERT_TRUE(newcomer.Connect(server.Port(), server.Ticket()));
  std::vector<Part> parts;
  PartTally tally;
  const auto& seen = tally.seen;
  std::size_t from = 0, bytes = 0;
  const bool whole = ReadParts(newcomer, multiplayer::replication::kGlobalScope, parts, from, [&] {
    tally.Count(server, newcomer, parts);
    return seen.size() >= kEntities;
  });
  ASSERT_TRUE(whole) << "received " << seen.size() << " of " << kEntities << " in " << parts.size()
                     << " parts; disconnected: " << newcomer.Disconnected();
  for (const auto& m : newcomer.All()) {
    if (m.Code() == 249) bytes += m.bytes.size();
  }
  if (kEntities == 100'000) {
    EXPECT_GT(bytes, tally.limit) << "the snapshot is larger than the peer's whole queue";
  }
  EXPECT_EQ(tally.duplicates, 0u);
  EXPECT_GT(parts.size(), 1u);
  // Every entity arrives with its own state.
  std::size_t checked = 0;
  for (const Part& part : parts) {
    for (const auto& [id, hp] : part.hp) {
      const auto it = index.find(id);
      if (it == index.end()) continue;
      ASSERT_EQ(hp, static_cast<std::int32_t>(it->second));
      ASSERT_EQ(part.note.at(id), Note(it->second));
      ++checked;
    }
  }
  EXPECT_EQ(checked, kEntities);
  EXPECT_LE(tally.peakQueued, ReplicationOutbox::kStreamQueueFill + (256u << 10));
  EXPECT_FALSE(newcomer.Disconnected());
  EXPECT_EQ(server.OutboxCount(), 0u);
}

// While a newcomer's snapshot leaves in parts, the world moves on: what is deleted before its
// part never reaches the newcomer, what is created reaches it once (by its entity-created
// message), a change to an entity it does not have yet comes with the entity's part and not
// before it, and a change to one it has comes as a delta after the part.
TEST(SnapshotStreamScenario, APartedSnapshotFollowsTheWorldThatChangesUnderIt) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr std::size_t kEntities = 20'000;
  const std::vector<NetworkId> ids = Populate(server, kEntities);

  ScenarioClient newcomer;
  ASSERT_TRUE(newcomer.Connect(server.Port(), server.Ticket()));
  std::size_t from = 0;
  std::vector<Part> parts;
  ASSERT_TRUE(ReadParts(newcomer, multiplayer::replication::kGlobalScope, parts, from,
                        [&] { return !parts.empty(); }));
  const NetworkId sent = parts.front().records.front().Id();

  // On the relay thread, between two updates: pick entities the newcomer still waits for.
  struct Changes {
    std::vector<NetworkId> deletedUnsent;
    NetworkId changedUnsent;
    NetworkId created;
    bool ok = false;
  };
  const Changes changes = server.OnRelayThread([&](relay::RelayComposition& c) {
    Changes out;
    auto& world = c.World().Wrapped();
    const auto* stream = c.State().Outbox().Find(newcomer.id, platform::ecs::kNullEntity);
    if (stream == nullptr || stream->entities->size() < 10) return out;
    auto tail = DeleteThreeBeforeLast(world, *stream->entities);
    const Entity changed = tail.last;
    out.changedUnsent = tail.lastId;
    out.deletedUnsent = std::move(tail.deleted);
    if (!c.State().Outbox().Awaits(newcomer.id, platform::ecs::kNullEntity, changed)) return out;
    world.Get<HpComponent>(changed).Hp_SetFromGame(-7);
    Entity first;
    if (!c.EntityManager().TryGetEntityByNetworkId(sent, first)) return out;
    world.Get<HpComponent>(first).Hp_SetFromGame(-8);
    out.created =
        c.EntityManager()
            .CreateNetworkedEntity(server.game.archetypes.monster, {}, std::nullopt, PlayerId(0))
            .networkId;
    out.ok = true;
    return out;
  });
  ASSERT_TRUE(changes.ok) << "the snapshot had left whole before the world changed";

  std::set<NetworkId> seen;
  for (const auto& r : parts.front().records) seen.insert(r.Id());
  std::size_t duplicates = 0;
  ASSERT_TRUE(ReadParts(newcomer, multiplayer::replication::kGlobalScope, parts, from, [&] {
    if (parts.size() > 1) {
      for (const auto& r : parts.back().records) duplicates += seen.insert(r.Id()).second ? 0 : 1;
    }
    return seen.contains(changes.changedUnsent);
  }));
  // All parts have left once the last entity's has; the stream is gone.
  ASSERT_TRUE(test_support::WaitFor([&] { return server.OutboxCount() == 0; }));
  ASSERT_TRUE(newcomer.WaitFor([&](const Received& m) {
    return m.Code() == 250 && m.bytes[1] == 2 && Holds(m.bytes, sent, 2);
  }));

  EXPECT_EQ(duplicates, 0u);
  std::size_t expected = kEntities - changes.deletedUnsent.size();
  for (const NetworkId d : changes.deletedUnsent) EXPECT_FALSE(seen.contains(d));
  for (const NetworkId id : ids) expected -= seen.contains(id) ? 1 : 0;
  EXPECT_EQ(expected, 0u) << "entities of the world that never arrived";
  EXPECT_FALSE(seen.contains(changes.created));
  const auto all = newcomer.All();
  std::size_t createdMessages = 0, changedPartAt = all.size(), firstPartAt = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    if (m.Code() == 248 && Holds(m.bytes, changes.created, 7)) ++createdMessages;
    if (m.Code() == 249 &&
        ReadEntityMessage(m.bytes).scope == multiplayer::replication::kGlobalScope) {
      const Part part = ReadPart(m.bytes);
      if (part.hp.contains(changes.changedUnsent)) {
        changedPartAt = std::min(changedPartAt, i);
        EXPECT_EQ(part.hp.at(changes.changedUnsent), -7) << "the part carries the world as it is";
      }
      if (part.hp.contains(sent)) firstPartAt = std::min(firstPartAt, i);
    }
    if (m.Code() == 247) {
      for (const NetworkId d : changes.deletedUnsent) EXPECT_FALSE(Holds(m.bytes, d, 1));
    }
    if (m.Code() == 250 && m.bytes[1] == 2) {
      if (Holds(m.bytes, changes.changedUnsent, 2)) {
        EXPECT_GT(i, changedPartAt);
      }
      if (Holds(m.bytes, sent, 2)) {
        EXPECT_GT(i, firstPartAt);
      }
    }
  }
  EXPECT_EQ(createdMessages, 1u);
  EXPECT_FALSE(newcomer.Disconnected());
}

// 100,000 entities created in one update while a player is connected make an entity-created
// message larger than the player's whole queue: it reaches the player in parts as its queue
// drains, each entity once and with its own state, and the world may change under it as under
// a parted snapshot. The old relay queued it whole and cut the player off (reason 7).
TEST(SnapshotStreamScenario, AHundredThousandEntitiesCreatedAtOnceReachAConnectedPlayerInParts) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ScenarioClient player;
  ASSERT_TRUE(player.Connect(server.Port(), server.Ticket()));
  constexpr std::size_t kEntities = kHundredThousand;
  const std::vector<NetworkId> ids = Populate(server, kEntities);

  // Between two updates, while the parts leave: delete entities the player still waits for and
  // change one more of them.
  struct Changes {
    std::vector<NetworkId> deletedUnsent;
    NetworkId changedUnsent;
    bool ok = false;
  };
  const Changes changes = server.OnRelayThread([&](relay::RelayComposition& c) {
    Changes out;
    auto& world = c.World().Wrapped();
    const auto* stream = c.State().Outbox().Find(player.id, platform::ecs::kNullEntity, true);
    if (stream == nullptr || stream->entities->size() - stream->next < 10) return out;
    auto tail = DeleteThreeBeforeLast(world, *stream->entities);
    const Entity changed = tail.last;
    out.changedUnsent = tail.lastId;
    out.deletedUnsent = std::move(tail.deleted);
    world.Get<HpComponent>(changed).Hp_SetFromGame(-7);
    out.ok = true;
    return out;
  });
  ASSERT_TRUE(changes.ok) << "the creation had left whole; disconnected: " << player.Disconnected();
  // A second creation too large to leave whole joins what is left of the first.
  const std::vector<NetworkId> more = Populate(server, 16'000);

  std::vector<Part> parts;
  PartTally tally;
  const auto& seen = tally.seen;
  std::size_t from = 0, bytes = 0;
  const std::size_t expected = kEntities + more.size() - changes.deletedUnsent.size();
  const bool whole = ReadParts(
      player, multiplayer::replication::kGlobalScope, parts, from,
      [&] {
        tally.Count(server, player, parts);
        return seen.size() >= expected;
      },
      248);
  ASSERT_TRUE(whole) << "received " << seen.size() << " of " << expected << " in " << parts.size()
                     << " parts; disconnected: " << player.Disconnected();
  ASSERT_TRUE(test_support::WaitFor([&] { return server.OutboxCount() == 0; }));

  const auto all = player.All();
  std::size_t changedPartAt = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    if (m.Code() == 248) {
      bytes += m.bytes.size();
      if (Holds(m.bytes, changes.changedUnsent, 7)) changedPartAt = std::min(changedPartAt, i);
    }
    // Nothing about an entity before its part: no delete of one never sent, no delta ahead.
    if (m.Code() == 247) {
      for (const NetworkId d : changes.deletedUnsent) EXPECT_FALSE(Holds(m.bytes, d, 1));
    }
    if (m.Code() == 250 && Holds(m.bytes, changes.changedUnsent, 2)) {
      EXPECT_GT(i, changedPartAt);
    }
  }
  if (kEntities == 100'000) {
    EXPECT_GT(bytes, tally.limit) << "the creation is larger than the peer's whole queue";
  }
  EXPECT_EQ(tally.duplicates, 0u);
  EXPECT_GT(parts.size(), 1u);
  for (const NetworkId d : changes.deletedUnsent) EXPECT_FALSE(seen.contains(d));
  std::size_t checked = 0;
  std::map<NetworkId, std::size_t> index;
  for (const auto* batch : {&ids, &more}) {
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const NetworkId id = (*batch)[i];
      index[id] = i;
      if (std::find(changes.deletedUnsent.begin(), changes.deletedUnsent.end(), id) ==
          changes.deletedUnsent.end()) {
        checked += seen.contains(id) ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(checked, expected) << "entities created that never arrived";
  for (const Part& part : parts) {
    for (const auto& [id, hp] : part.hp) {
      const std::size_t i = index.at(id);
      ASSERT_EQ(part.note.at(id), Note(i));
      if (id == changes.changedUnsent) {
        EXPECT_EQ(hp, -7) << "the part carries the world as it is";
      } else {
        ASSERT_EQ(hp, static_cast<std::int32_t>(i));
      }
    }
  }
  EXPECT_LE(tally.peakQueued, ReplicationOutbox::kStreamQueueFill + (256u << 10));
  EXPECT_FALSE(player.Disconnected());
}

// A newcomer that leaves its area, or disconnects, while its snapshot leaves in parts leaves
// no stream behind; the area's parts each start with the area's scope entity.
TEST(SnapshotStreamScenario, ANewcomerThatGoesMidwayLeavesNoStreamBehind) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ScenarioClient member;
  ASSERT_TRUE(member.Connect(server.Port(), server.Ticket()));
  member.Send(AreaRequest(member.id, 5));
  ASSERT_TRUE(member.WaitFor(249));
  const ScenarioServer::Scope areaScope = server.AreaScope(5);
  Populate(server, 20'000, areaScope.entity);
  Populate(server, 20'000);

  // Leaves the area after its first area part: its global stream goes on, the area's stops.
  ScenarioClient leaver;
  ASSERT_TRUE(leaver.Connect(server.Port(), server.Ticket()));
  leaver.Send(AreaRequest(leaver.id, 5));
  std::vector<Part> parts;
  std::size_t from = 0;
  ASSERT_TRUE(ReadParts(leaver, areaScope.id, parts, from, [&] { return parts.size() >= 2; }));
  for (const Part& part : parts) {
    ASSERT_FALSE(part.records.empty());
    EXPECT_EQ(part.records.front().Id(), areaScope.id);
  }
  leaver.Send(AreaRequest(leaver.id, std::nullopt));
  ASSERT_TRUE(test_support::WaitFor([&] {
    return server.OnRelayThread([&](relay::RelayComposition& c) {
      return c.State().Outbox().Find(leaver.id, areaScope.entity) == nullptr;
    });
  }));

  // Disconnects midway through both of its snapshots.
  ScenarioClient goner;
  ASSERT_TRUE(goner.Connect(server.Port(), server.Ticket()));
  goner.Send(AreaRequest(goner.id, 5));
  parts.clear();
  from = 0;
  ASSERT_TRUE(ReadParts(goner, areaScope.id, parts, from, [&] { return !parts.empty(); }));
  goner.Disconnect();
  ASSERT_TRUE(test_support::WaitFor([&] {
    return server.OnRelayThread([&](relay::RelayComposition& c) {
      return c.State().Outbox().Find(goner.id, areaScope.entity) == nullptr &&
             c.State().Outbox().Find(goner.id, platform::ecs::kNullEntity) == nullptr;
    });
  }));
  // The leaver still gets its whole global snapshot; then nothing is left.
  ASSERT_TRUE(
      test_support::WaitFor([&] { return server.OutboxCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(leaver.Disconnected());
  EXPECT_FALSE(member.Disconnected());
}

}  // namespace
}  // namespace relay_test
