#include <gtest/gtest.h>

#include <string>

#include "ReplicationFixture.h"
#include "ReplicationMessageReader.h"
#include "multiplayer/DisconnectedReason.h"
#include "platform/ecs/Query.h"
#include "platform/logging/CaptureSink.h"

namespace relay_test {
namespace {

using multiplayer::MetadataComponent;
using V = std::vector<PlayerId>;

constexpr std::uint8_t kHp = 2, kTransform = 3, kNote = 4;

// Players 1..n connected and in area `area`, with the arrival messages already sent.
void Populate(ServerWorld& w, std::uint16_t n, std::uint16_t area) {
  for (std::uint16_t p = 1; p <= n; ++p) {
    w.Connect(p);
    w.Join(p, area);
  }
  w.Update();
  w.relay.sent.clear();
}

platform::ecs::Entity Remote(ServerWorld& w, multiplayer::ArchetypeId archetype,
                             std::optional<platform::ecs::Entity> scope, std::uint16_t owner,
                             std::int32_t sequence) {
  return w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(owner), sequence), archetype, PlayerId(owner)),
      scope);
}

std::vector<SentMessage> Deltas(const ServerWorld& w, std::uint8_t component) {
  std::vector<SentMessage> out;
  for (const auto& m : w.relay.WithCode(250)) {
    if (m.bytes[1] == component) out.push_back(m);
  }
  return out;
}

TEST(ReplicationDeltas, EachOwnersChangesGoToTheScopeWithoutTheOwner) {
  ServerWorld w;
  Populate(w, 3, 4);
  const auto area = w.AreaScope(4);
  const auto of1 = Remote(w, w.game.monster, area, 1, 10);
  const auto of2 = Remote(w, w.game.monster, area, 2, 10);
  const auto ofServer = w.Make(w.game.monster, area, 0);
  const auto highOwner = Remote(w, w.game.monster, area, 1000, 1);
  w.Update();  // announces the server's entity
  w.relay.sent.clear();
  for (auto e : {of1, of2, ofServer, highOwner}) w.wrapped.Get<HpComponent>(e).Hp_SetFromGame(7);

  w.Update();
  const auto hp = Deltas(w, kHp);
  ASSERT_EQ(hp.size(), 4u);
  // Owners ascending: the server, 1, 2, then 1000.
  EXPECT_EQ(hp[0].recipients, (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
  EXPECT_EQ(DeltaIds(hp[0].bytes, 5), std::vector<NetworkId>{w.IdOf(ofServer)});
  EXPECT_EQ(hp[1].recipients, (V{PlayerId(2), PlayerId(3)}));
  EXPECT_EQ(hp[2].recipients, (V{PlayerId(1), PlayerId(3)}));
  EXPECT_EQ(hp[3].recipients, (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
  EXPECT_EQ(hp[0].delivery, DeliveryMethod::ReliableOrdered);
  for (auto e : {of1, of2, ofServer, highOwner})
    EXPECT_EQ(w.wrapped.Read<HpComponent>(e).dirtyMask, 0);

  w.relay.sent.clear();
  w.Update();
  EXPECT_TRUE(w.relay.WithCode(250).empty()) << "unchanged entities send nothing";
}

TEST(ReplicationDeltas, AreaScopeChangesTravelGloballyAndPlayerScopesToTheirArea) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  Populate(w, 2, 4);
  w.Connect(3);
  w.Update();
  w.relay.sent.clear();
  w.wrapped.Get<multiplayer::AreaScopeComponent>(w.AreaScope(4))
      .MasterClient_SetFromGame(PlayerId(2));
  const auto inP1 = Remote(w, w.game.monster, w.PlayerScope(1), 1, 5);
  const auto inP3 = Remote(w, w.game.monster, w.PlayerScope(3), 3, 5);
  w.wrapped.Get<HpComponent>(inP1).Hp_SetFromGame(1);
  w.wrapped.Get<HpComponent>(inP3).Hp_SetFromGame(1);
  w.Update();

  const auto areaScope = Deltas(w, 1);
  ASSERT_EQ(areaScope.size(), 1u);
  EXPECT_EQ(areaScope[0].recipients, (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
  // The area's scope entity is the server's: its own send, no player missing from the list.
  EXPECT_FALSE(capture->Contains("Peer ID not found for {PlayerId}, sending to all"));
  const auto hp = Deltas(w, kHp);
  ASSERT_EQ(hp.size(), 1u) << "player 3 is in no area: nothing sent for its scope";
  EXPECT_EQ(hp[0].recipients, (V{PlayerId(2)}));
  EXPECT_TRUE(capture->Contains("Player {PlayerId} is not in any area, not sending"));
  EXPECT_EQ(w.wrapped.Read<HpComponent>(inP3).dirtyMask, 0);
}

TEST(ReplicationDeltas, UnreliableDeltasAreChunkedWithinThePacketSize) {
  ServerWorld w;
  Populate(w, 2, 4);
  w.relay.maxUnreliable = 100;
  std::vector<platform::ecs::Entity> entities;
  for (int i = 0; i < 6; ++i) {
    entities.push_back(Remote(w, w.game.monster, w.AreaScope(4), 1, 100 + i));
    w.wrapped.Get<TransformComponent>(entities.back()).Position_Set(1, 2, 3);
    w.wrapped.Get<TransformComponent>(entities.back()).Yaw_Set(4);
  }
  w.Update();
  // 23-byte records: four fit in 100 bytes after the 2-byte header.
  const auto t = Deltas(w, kTransform);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].bytes.size(), 2u + 4 * 23);
  EXPECT_EQ(t[1].bytes.size(), 2u + 2 * 23);
  EXPECT_EQ(t[0].delivery, DeliveryMethod::Unreliable);
  EXPECT_EQ(t[0].recipients, (V{PlayerId(2)}));
  std::vector<NetworkId> ids = DeltaIds(t[0].bytes, 17);
  for (auto id : DeltaIds(t[1].bytes, 17)) ids.push_back(id);
  ASSERT_EQ(ids.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ids[i], w.IdOf(entities[i])) << "records keep entity order";

  // With the relay's real limit, many records still never exceed 1,023 bytes a message.
  w.relay.maxUnreliable = 1023;
  w.relay.sent.clear();
  for (int i = 0; i < 200; ++i) {
    auto e = Remote(w, w.game.monster, w.AreaScope(4), 2, 1000 + i);
    w.wrapped.Get<TransformComponent>(e).Position_Set(float(i), 0, 0);
  }
  w.Update();
  std::size_t records = 0;
  for (const auto& m : Deltas(w, kTransform)) {
    EXPECT_LE(m.bytes.size(), 1023u);
    records += (m.bytes.size() - 2) / 19;
  }
  EXPECT_EQ(records, 200u);
}

TEST(ReplicationDeltas, ARecordThatCanNeverFitIsDroppedOnceAndTheTickGoesOn) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  Populate(w, 2, 4);
  w.relay.maxUnreliable = 100;
  const auto big = Remote(w, w.game.monster, w.AreaScope(4), 1, 1);
  const auto small = Remote(w, w.game.monster, w.AreaScope(4), 1, 2);
  w.wrapped.Get<NoteComponent>(big).Text_SetFromGame(std::string(200, 'x'));
  w.wrapped.Get<NoteComponent>(small).Text_SetFromGame("hi");
  w.wrapped.Get<HpComponent>(big).Hp_SetFromGame(3);

  EXPECT_NO_THROW(w.Update());
  EXPECT_EQ(capture->WithTemplate("Packet too large, unable to send").size(), 1u);
  const auto notes = Deltas(w, kNote);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].bytes.size(), 2u + 6 + 1 + 2 + 2) << "only the small record, no empty message";
  EXPECT_EQ(w.wrapped.Read<NoteComponent>(big).dirtyMask, 0);
  EXPECT_EQ(Deltas(w, kHp).size(), 1u) << "the other systems of the tick still ran";

  capture->Clear();
  w.Update();
  EXPECT_FALSE(capture->Contains("Packet too large, unable to send"));
}

TEST(ReplicationDeltas, WithoutPeersEveryComponentTakesTheReliablePass) {
  ServerWorld w;
  Populate(w, 2, 4);
  w.relay.maxUnreliable = std::nullopt;
  const auto big = Remote(w, w.game.monster, w.AreaScope(4), 1, 1);
  w.wrapped.Get<NoteComponent>(big).Text_SetFromGame(std::string(2000, 'x'));
  w.Update();
  ASSERT_EQ(Deltas(w, kNote).size(), 1u);
  EXPECT_EQ(w.wrapped.Read<NoteComponent>(big).dirtyMask, 0);
}

// The delta systems read the store's log of possibly changed entities instead of walking every
// entity each update. A change made through any writing access is sent, the records keep the
// creation order a walk gave them whatever order the changes came in, and a change whose scope
// has no context stays until it has one.
TEST(ReplicationDeltas, EveryWritingAccessIsSeenAndRecordsKeepTheirCreationOrder) {
  ServerWorld w;
  Populate(w, 2, 4);
  const auto area = w.AreaScope(4);
  std::vector<platform::ecs::Entity> owned;
  for (std::int32_t s = 1; s <= 4; ++s) owned.push_back(Remote(w, w.game.monster, area, 1, s));
  w.Update();
  w.relay.sent.clear();

  // Last created first.
  w.wrapped.Get<HpComponent>(owned[3]).Hp_SetFromGame(4);
  w.wrapped.TryGet<HpComponent>(owned[2])->Hp_SetFromGame(3);
  platform::ecs::Query::Over<HpComponent>(w.wrapped).ForEach<HpComponent>(
      [&](platform::ecs::Entity e, HpComponent& hp) {
        if (e == owned[1]) hp.Hp_SetFromGame(2);
      });
  HpComponent replaced = w.wrapped.Read<HpComponent>(owned[0]);
  replaced.Hp_SetFromGame(1);
  w.wrapped.AddOrReplace(owned[0], replaced);
  w.Update();
  const auto hp = Deltas(w, kHp);
  ASSERT_EQ(hp.size(), 1u);
  EXPECT_EQ(hp[0].recipients, (V{PlayerId(2)}));
  EXPECT_EQ(DeltaIds(hp[0].bytes, 5), (std::vector<NetworkId>{w.IdOf(owned[0]), w.IdOf(owned[1]),
                                                              w.IdOf(owned[2]), w.IdOf(owned[3])}));

  // In a scope nobody visits: not sent, and kept.
  const auto nowhere = w.wrapped.CreateEntity();
  const auto moved = Remote(w, w.game.monster, nowhere, 1, 9);
  w.Update();
  w.relay.sent.clear();
  w.wrapped.Get<HpComponent>(moved).Hp_SetFromGame(9);
  w.Update();
  w.Update();
  EXPECT_TRUE(Deltas(w, kHp).empty());
  EXPECT_NE(w.wrapped.Read<HpComponent>(moved).dirtyMask, 0);
  w.wrapped.AddOrReplace(moved, multiplayer::InScopeComponent{area});
  w.Update();
  const auto late = Deltas(w, kHp);
  ASSERT_EQ(late.size(), 1u) << "the change kept goes once its entity is in a visited scope";
  EXPECT_EQ(DeltaIds(late[0].bytes, 5), std::vector<NetworkId>{w.IdOf(moved)});
}

constexpr std::size_t kMiB = 1u << 20;

// A queue that has taken half of its 8 MiB bound: no snapshot leaves whole, and none goes on.
constexpr platform::transport::SendRoom kFullQueue{4 * kMiB, 4 * kMiB, 8 * kMiB};
constexpr platform::transport::SendRoom kEmptyQueue{0, 8 * kMiB, 8 * kMiB};

// What waits behind a newcomer's snapshot leaves after its parts, in the order it was sent; the
// others get it at once. Past the bound of what may wait, the newcomer is disconnected with a
// reason rather than sent some of it or none.
TEST(ReplicationOutbox, WhatWaitsBehindASnapshotLeavesAfterItOrEndsTheConnection) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  w.Connect(1);
  w.Make(w.game.monster, std::nullopt, 0);
  w.Update();
  w.relay.rooms[PlayerId(2)] = kFullQueue;
  w.Connect(2);
  w.Update();
  ASSERT_NE(w.state.Outbox().Find(PlayerId(2), platform::ecs::kNullEntity), nullptr);
  w.relay.sent.clear();

  platform::io::ByteWriter message;
  message.WriteU8(200);
  message.WriteBytes(std::vector<std::uint8_t>(kMiB, 1));
  for (int i = 0; i < 3; ++i) {
    w.state.SendToGlobalOthers(PlayerId::Server, message, DeliveryMethod::ReliableOrdered);
  }
  ASSERT_EQ(w.relay.WithCode(200).size(), 3u);
  for (const auto& m : w.relay.WithCode(200)) EXPECT_EQ(m.recipients, (V{PlayerId(1)}));

  w.relay.rooms[PlayerId(2)] = kEmptyQueue;
  w.Update();
  std::vector<std::uint8_t> toNewcomer;
  for (const auto& m : w.relay.sent) {
    if (m.recipients == V{PlayerId(2)}) toNewcomer.push_back(m.Code());
  }
  EXPECT_EQ(toNewcomer, (std::vector<std::uint8_t>{249, 200, 200, 200}));
  EXPECT_EQ(w.state.Outbox().Count(), 0u);

  // Again, past the bound.
  w.relay.rooms[PlayerId(3)] = kFullQueue;
  w.Connect(3);
  w.Update();
  w.relay.sent.clear();
  const std::size_t sends = relay::ReplicationOutbox::kHeldBytesLimit / kMiB + 1;
  for (std::size_t i = 0; i < sends + 2; ++i) {
    w.state.SendToGlobalOthers(PlayerId::Server, message, DeliveryMethod::ReliableOrdered);
  }
  ASSERT_EQ(w.relay.kicks.size(), 1u);
  EXPECT_EQ(w.relay.kicks[0].first, w.guid);
  EXPECT_EQ(w.relay.kicks[0].second,
            static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked));
  EXPECT_TRUE(capture->Contains(
      "Disconnecting {PlayerId}: {Bytes} bytes of replication wait for its snapshot"));
  EXPECT_EQ(w.state.Outbox().Count(), 0u) << "nothing more is held for it";
  for (const auto& m : w.relay.WithCode(200)) EXPECT_FALSE(m.Reaches(PlayerId(3)));
  EXPECT_EQ(w.relay.WithCode(200).size(), sends + 2) << "the others still get every message";
  w.Disconnect(3);
  w.state.SendToGlobalOthers(PlayerId::Server, message, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(w.relay.WithCode(200).back().recipients, (V{PlayerId(1), PlayerId(2)}));
}

// A batch to players of whom some wait for their snapshot: those hold every message of it but
// their own, in order, behind the snapshot; one cut off in the middle of the batch holds
// nothing more of it; the others get the batch at once.
TEST(ReplicationOutbox, ABatchWaitsPerRecipientInOrderAndStopsForOneCutOffInIt) {
  ServerWorld w;
  w.Connect(1);
  w.Make(w.game.monster, std::nullopt, 0);
  w.Update();
  w.relay.rooms[PlayerId(2)] = kFullQueue;
  w.relay.rooms[PlayerId(3)] = kFullQueue;
  w.Connect(2);
  w.Connect(3);
  w.Update();
  ASSERT_NE(w.state.Outbox().Find(PlayerId(2), platform::ecs::kNullEntity), nullptr);
  ASSERT_NE(w.state.Outbox().Find(PlayerId(3), platform::ecs::kNullEntity), nullptr);
  const auto sized = [](std::uint8_t code, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 1);
    bytes[0] = code;
    return bytes;
  };
  // Player 3 already waits with a byte short of the bound less one message of a MiB.
  platform::io::ByteWriter held;
  held.WriteBytes(sized(200, kMiB));
  for (std::size_t i = 0; i + 1 < relay::ReplicationOutbox::kHeldBytesLimit / kMiB; ++i) {
    w.state.Outbox().Send({PlayerId(3)}, std::nullopt, held, DeliveryMethod::ReliableOrdered);
  }
  w.relay.sent.clear();

  const auto m1 = sized(201, kMiB), m2 = sized(202, 1024), m3 = sized(203, kMiB),
             m4 = sized(204, 16);
  const std::vector<relay::OutboxMessage> batch{
      {m1, PlayerId(1), {}}, {m2, PlayerId(2), {}}, {m3, std::nullopt, {}}, {m4, PlayerId(3), {}}};
  w.state.SendEachToScopeOthers(multiplayer::SendContext::Global(), batch,
                                DeliveryMethod::ReliableOrdered);
  std::vector<std::uint8_t> toFirst;
  for (const auto& m : w.relay.sent) {
    if (m.Reaches(PlayerId(1))) toFirst.push_back(m.Code());
    EXPECT_FALSE(m.Reaches(PlayerId(2))) << "player 2 waits for its snapshot";
  }
  EXPECT_EQ(toFirst, (std::vector<std::uint8_t>{202, 203, 204}));
  ASSERT_EQ(w.relay.kicks.size(), 1u) << "player 3 was past the bound with the batch's second";
  ASSERT_NE(w.state.Outbox().QueueOf(PlayerId(2)), nullptr);
  EXPECT_EQ(w.state.Outbox().QueueOf(PlayerId(3)), nullptr) << "nothing more is held for it";

  w.relay.sent.clear();
  w.relay.rooms[PlayerId(2)] = kEmptyQueue;
  w.Update();
  std::vector<std::uint8_t> toSecond;
  for (const auto& m : w.relay.sent) {
    // The snapshot and the batch (the world's own deltas aside).
    if (m.Reaches(PlayerId(2)) && m.Code() != 250) toSecond.push_back(m.Code());
    EXPECT_FALSE(m.Reaches(PlayerId(3)));
  }
  EXPECT_EQ(toSecond, (std::vector<std::uint8_t>{249, 201, 203, 204}));
  EXPECT_EQ(w.state.Outbox().Count(), 0u);
}

}  // namespace
}  // namespace relay_test
