// Replication-message readers and apply jobs on outside bytes. The first byte
// picks the path (and the sending player); the rest is a message after its
// code byte, as the relay hands it over.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/QuietLogs.h"
#include "multiplayer/ReplicationHelpers.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/ecs/Query.h"
#include "platform/logging/Logger.h"

namespace {

using namespace mp_test;
using platform::io::ByteReader;

// Entities owned by players 0 to 3 in every kind of scope, so that records
// from the corpus find something to change.
void Populate(TestWorld& w) {
  Entity area = w.MakeArea(1);
  Entity player = w.MakePlayer(1);
  w.Make(w.game.monster, area);             // NetId[0, 3]
  w.Make(w.game.monster, area, 1);          // NetId[0, 4]
  w.Make(w.game.hero, player, 1);           // NetId[0, 5]
  w.Make(w.game.forced, std::nullopt, 2);   // NetId[0, 6]
  w.Make(w.game.monster, std::nullopt, 3);  // NetId[0, 7]
  w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(2), 1), w.game.monster, PlayerId(2)), area);
}

// What the relay does with a client's 248: every record must name the sender
// as creator and owner and a known archetype; unknown ids are created; the
// body then applies only to those.
void ApplyClientCreate(TestWorld& w, ByteReader& r, PlayerId sender) {
  auto header = replication::ReadEntityMessageHeader(r);
  std::vector<MetadataComponent> records;
  for (std::int32_t i = 0; i < header.count; ++i) {
    auto m = MetadataComponent::Read(r);
    if (m.Id().Creator() != sender || m.Owner() != sender || !w.store.IsRegistered(m.Archetype()))
      return;
    records.push_back(m);
  }
  Entity scope;
  const bool scoped = w.manager.TryGetEntityByNetworkId(header.scope, scope);
  std::vector<Entity> created;
  for (const auto& m : records) {
    Entity existing;
    if (w.manager.TryGetEntityByNetworkId(m.Id(), existing)) continue;
    created.push_back(w.manager.CreateRemoteNetworkedEntity(
        m, scoped ? std::optional<Entity>(scope) : std::nullopt));
  }
  w.jobs.ApplySnapshot(r, created);
}

// Everything left in the world must still be readable and writable.
void Exercise(TestWorld& w) {
  platform::io::ByteWriter out;
  w.jobs.WriteSnapshot(w.wrapped, nullptr, out, std::nullopt);
  for (std::uint16_t owner = 0; owner < 4; ++owner) {
    WriteDeltaMessage<HpComponent>(w, out, PlayerId(owner));
    WriteDeltaMessage<NicknameComponent>(w, out, PlayerId(owner));
    WriteDeltaMessage<AreaScopeComponent>(w, out, PlayerId(owner));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::QuietLogsOnce();
  if (size == 0) return 0;
  TestWorld world;
  Populate(world);
  const std::uint8_t selector = data[0];
  const PlayerId sender((selector >> 2) & 3);
  ByteReader r(data + 1, size - 1);
  try {
    switch (selector & 3) {
      case 0:
        world.jobs.ApplyDelta(r, sender);
        break;
      case 1:
        world.jobs.ApplySnapshot(r);
        break;
      case 2:
        ApplyClientCreate(world, r, sender);
        break;
      default: {
        ByteReader copy = r;
        auto m = replication::ReadChangeOwnership(copy);
        for (std::size_t i = 0; i < m.count; ++i) (void)m.At(i);
        (void)replication::ReadDeleteEntity(r);
        break;
      }
    }
  } catch (const platform::io::ReadError&) {
    // Malformed input: refused, the world stays usable.
  }
  Exercise(world);
  return 0;
}
