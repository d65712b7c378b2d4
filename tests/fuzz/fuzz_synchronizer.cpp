// The relay's replication handlers (the synchroniser's 250, 248 and 247) over a world with
// players, areas and entities in every kind of scope, driven by a run of client messages.
// Each step is [op][length][payload]: the op's low three bits pick what happens (a message
// with code 250, 248 or 247 and the payload after it, a run of the systems, a disconnect and
// reconnect, a move to another area), the next two bits the sending player (1 to 3). Nothing a
// client sends may throw out of a handler, and the world must stay consistent: every scope
// entity stands for the area or player the server's tables say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "fuzz/QuietLogs.h"
#include "platform/logging/Logger.h"
#include "relay/replication/ReplicationFixture.h"

namespace {

using namespace relay_test;
using multiplayer::AreaScopeComponent;
using multiplayer::MetadataComponent;
using multiplayer::PlayerScopeComponent;

constexpr std::size_t kMaxSteps = 64;

void Populate(ServerWorld& w) {
  for (std::uint16_t p = 1; p <= 3; ++p) w.Connect(p);
  w.Join(1, 4);
  w.Join(2, 4);
  w.Join(3, 5);
  w.Make(w.game.monster, w.AreaScope(4), 1);  // NetId[0, n]: ids follow the scope entities
  w.Make(w.game.hero, w.PlayerScope(2), 2);
  w.Make(w.game.monster, std::nullopt, 3);
  w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)),
      w.AreaScope(4));
  w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(3), 1), w.game.monster, PlayerId(3)));
  w.Update();
}

void Require(bool holds) {
  if (!holds) std::abort();
}

// The tables and the world agree: each table entry's scope entity is alive and carries its
// own id; nothing a client sent rewrote a scope component.
void Check(ServerWorld& w) {
  for (const auto& [player, entry] : w.state.Players()) {
    Require(w.wrapped.IsAlive(entry.ScopeEntity));
    Require(w.wrapped.Read<PlayerScopeComponent>(entry.ScopeEntity).playerId == player);
  }
  for (const auto& [area, entry] : w.state.Areas()) {
    Require(w.wrapped.IsAlive(entry.ScopeEntity));
    Require(w.wrapped.Read<AreaScopeComponent>(entry.ScopeEntity).areaId == area);
  }
}

void Move(ServerWorld& w, std::uint16_t player, std::uint16_t area) {
  if (!w.state.Players().contains(PlayerId(player))) return;
  const auto current = w.state.PlayerArea(PlayerId(player));
  if (current) {
    if (current->Value() == area) return;
    w.Leave(player);
  }
  w.Join(player, area);
}

void Step(ServerWorld& w, std::uint8_t op, std::span<const std::uint8_t> payload) {
  const auto sender = static_cast<std::uint16_t>(1 + ((op >> 3) & 3) % 3);
  switch (op & 7) {
    case 0:
    case 1:
    case 2: {
      if (!w.state.Players().contains(PlayerId(sender))) return;
      static constexpr std::uint8_t kCodes[] = {250, 248, 247};
      platform::io::ByteWriter message;
      message.WriteU8(kCodes[op & 7]);
      message.WriteBytes(payload.data(), payload.size());
      w.Receive(sender, message);
      return;
    }
    case 3:
      w.Update();
      w.relay.sent.clear();
      return;
    case 4:
      if (w.state.Players().contains(PlayerId(sender))) {
        if (w.state.PlayerArea(PlayerId(sender))) w.Leave(sender);
        w.Disconnect(sender);
      } else {
        w.Connect(sender);
      }
      return;
    default:
      Move(w, sender, payload.empty() ? 4 : static_cast<std::uint16_t>(4 + payload[0] % 3));
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::QuietLogsOnce();
  ServerWorld world(8);  // a small budget of global entities, so the fuzzer reaches its edge
  // A system that fails on what clients sent is a finding, not something to log and go on.
  world.store.RootSystemGroup().SetFailureHandler(
      [](const platform::ecs::SystemBase&, const std::exception_ptr&) { std::abort(); });
  Populate(world);
  std::size_t at = 0;
  for (std::size_t steps = 0; steps < kMaxSteps && at + 2 <= size; ++steps) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    Step(world, op, std::span<const std::uint8_t>(data + at + 2, length));
    at += 2 + length;
    Check(world);
  }
  world.Update();
  Check(world);
  return 0;
}
