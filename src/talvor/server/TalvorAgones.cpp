/*
 * Carries allocation metadata from the orchestrator's event to the room component of new areas.
 * The event handler copies the pairs and queues them; the queued work then changes a template held
 * in a shared core, and area creation copies that template onto the scope entity. The template
 * accumulates: a key absent from a later update keeps the value set earlier. Both subscriptions
 * capture the owner, so they must be removed before it goes away, while queued work holds only the
 * core.
 */
#include "talvor/server/TalvorAgones.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>

#include "relay/telemetry/Region.h"
#include "talvor/common/TextParse.h"

namespace talvor::server {
namespace {

using relay::telemetry::Region;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Gives a view into the caller's text, so it must not outlive it. For "  ab " the first kept index
// is 2 and the last 3, so the length is 3 - 2 + 1 = 2. Text of blanks alone gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A member name in its exact letter case, or any 32-bit number (members or not).
std::optional<Region> ParseRegion(std::string_view text) {
  // Names are tried before numbers, and only the name lookup gets the trimmed text.
  if (const auto named = relay::telemetry::RegionFromName(TrimBlanks(text))) return named;
  if (const auto number = ParseInt32(text)) return static_cast<Region>(*number);
  return std::nullopt;
}

// Numbers without a member name are accepted by ParseRegion, so the log falls back to the decimal
// value for them.
std::string RegionText(Region region) {
  if (const auto name = relay::telemetry::RegionName(region)) return std::string(*name);
  return std::to_string(static_cast<std::int32_t>(region));
}

enum class PropertyKind { kInt, kBool };

// One row of the table below. The kind tells which setter is filled in; the other is null, so a
// row whose kind and setter disagree would end in a call through a null pointer.
struct RoomProperty {
  std::string_view name;
  PropertyKind kind;
  void (*setInt)(RoomComponent&, std::int32_t);
  void (*setBool)(RoomComponent&, bool);
};

// The properties an allocation may set, by their name after the prefix (compared exactly).
constexpr RoomProperty kRoomProperties[] = {
    {"LevelId", PropertyKind::kInt,
     [](RoomComponent& r, std::int32_t v) { r.LevelId_SetFromGame(v); }, nullptr},
    {"TournamentRounds", PropertyKind::kInt,
     [](RoomComponent& r, std::int32_t v) { r.TournamentRounds_SetFromGame(v); }, nullptr},
    {"EnemiesNgPlusLevel", PropertyKind::kInt,
     [](RoomComponent& r, std::int32_t v) { r.EnemiesNgPlusLevel_SetFromGame(v); }, nullptr},
    {"GourdAllowed", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.GourdAllowed_SetFromGame(v); }},
    {"CheatsAllowed", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.CheatsAllowed_SetFromGame(v); }},
    {"AntiStallEnabled", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.AntiStallEnabled_SetFromGame(v); }},
    {"ImmobilizeAllowed", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.ImmobilizeAllowed_SetFromGame(v); }},
    {"PhantomRushAllowed", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.PhantomRushAllowed_SetFromGame(v); }},
    {"ConsumablesAllowed", PropertyKind::kBool, nullptr,
     [](RoomComponent& r, bool v) { r.ConsumablesAllowed_SetFromGame(v); }},
};

// The result points into the constant table and stays valid for the whole run; null means no row
// has that name.
const RoomProperty* FindRoomProperty(std::string_view name) {
  for (const auto& property : kRoomProperties) {
    if (property.name == name) return &property;
  }
  return nullptr;
}

// The map's pairs by key: the message's maps keep no order of their own, and a fixed one keeps
// the log lines of one update in the same order every time.
std::vector<std::pair<std::string, std::string>> SortedPairs(
    const google::protobuf::Map<std::string, std::string>& map) {
  std::vector<std::pair<std::string, std::string>> pairs(map.begin(), map.end());
  // Keys are unique within a map, so the order is decided by key alone: "region" comes before
  // "roomProperty/LevelId", which comes before "serverId".
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

// What the queued relay-thread work needs; shared with it so that work still queued when the
// owner goes away finds a live object and sees that it was disposed.
struct TalvorAgones::Core {
  Core(relay::agones::IServerInfoHolder& info, platform::logging::Logger log)
      : serverInfo(info), logger(std::move(log)) {}

  void Apply(const Pairs& pairs);
  void ApplyPair(const std::string& key, const std::string& value);
  void ApplyRoomProperty(const std::string& key, const std::string& value);

  relay::agones::IServerInfoHolder& serverInfo;
  platform::logging::Logger logger;
  RoomComponent roomTemplate = InitialTemplate();
  // Atomic because the owner may be disposed on one thread while queued work checks the flag on
  // the relay thread.
  std::atomic<bool> disposed{false};
};

void TalvorAgones::Core::Apply(const Pairs& pairs) {
  // Checked once per update. The core keeps itself alive but only refers to the server info
  // holder, so work that starts after disposal must not go on to use it.
  if (disposed.load()) return;
  for (const auto& [key, value] : pairs) {
    // One bad pair must not cost the others; the manager never sees an error from here.
    try {
      ApplyPair(key, value);
    } catch (const std::exception& e) {
      logger.Error(e, "Allocation annotation {Key} could not be applied", key);
    }
  }
}

// Keys match in their exact letter case. A key that is neither of the two fixed names nor starts
// with the room prefix is ignored without a log line, since the metadata may hold entries meant
// for others.
void TalvorAgones::Core::ApplyPair(const std::string& key, const std::string& value) {
  if (key == kServerIdKey) {
    if (const auto id = ParseInt32(value)) {
      serverInfo.SetServerId(*id);
      logger.Information("Server ID set to {ServerId}", *id);
    } else {
      logger.Error("Invalid Server ID annotation value: {Value}", value);
    }
    return;
  }
  if (key == kRegionKey) {
    if (const auto region = ParseRegion(value)) {
      // One region turns chat off; every other parsed value turns it on, numbers without a name
      // included. A value that does not parse leaves the earlier chat setting in place.
      const bool chat = *region != Region::Kelvane;
      roomTemplate.ChatEnabled_SetFromGame(chat);
      logger.Information("Region set to {Region}, ChatEnabled={ChatEnabled}", RegionText(*region),
                         chat);
    } else {
      logger.Error("Invalid Region annotation value: {Value}", value);
    }
    return;
  }
  if (std::string_view(key).starts_with(kRoomPropertyPrefix)) ApplyRoomProperty(key, value);
}

// Expects a key that starts with the prefix, as ApplyPair has checked; "roomProperty/LevelId"
// loses its 13 leading characters and looks up "LevelId". The bare prefix gives an empty name,
// which matches no row and is logged as unknown.
void TalvorAgones::Core::ApplyRoomProperty(const std::string& key, const std::string& value) {
  const RoomProperty* property =
      FindRoomProperty(std::string_view(key).substr(kRoomPropertyPrefix.size()));
  if (property == nullptr) {
    logger.Error("Unknown room property annotation: {Key}", key);
    return;
  }
  if (property->kind == PropertyKind::kInt) {
    if (const auto number = ParseInt32(value)) {
      property->setInt(roomTemplate, *number);
      return;
    }
  } else if (const auto flag = ParseBool(value)) {
    property->setBool(roomTemplate, *flag);
    return;
  }
  // Reached by both kinds when parsing fails; the field keeps the value it had.
  logger.Error("Invalid room property annotation value for {Key}: {Value}", key, value);
}

RoomComponent TalvorAgones::InitialTemplate() {
  RoomComponent room;
  room.ConsumablesAllowed_SetFromGame(false);
  room.ImmobilizeAllowed_SetFromGame(true);
  room.GourdAllowed_SetFromGame(false);
  room.PhantomRushAllowed_SetFromGame(true);
  room.CheatsAllowed_SetFromGame(false);
  room.AntiStallEnabled_SetFromGame(false);
  // Chat starts enabled, so it stays on until an allocation names the region that turns it off.
  room.ChatEnabled_SetFromGame(true);
  return room;
}

TalvorAgones::TalvorAgones(relay::agones::IAgonesServerManager& agonesServerManager,
                           relay::ServerState& serverScope,
                           relay::agones::IServerInfoHolder& serverInfoHolder,
                           relay::ServerEcsUpdateLoop& ecsLoop, platform::logging::Logger logger)
    : core_(std::make_shared<Core>(serverInfoHolder, std::move(logger))),
      manager_(agonesServerManager),
      serverScope_(serverScope),
      ecs_(ecsLoop.Scheduler()),
      world_(ecsLoop.World().Wrapped()) {
  // Subscribing comes last because the manager may raise its event from another thread, and the
  // handlers need the members set above.
  allocToken_ =
      manager_.OnServerAlloc.Add([this](const relay::agones::sdk::GameServer& gameServer) {
        OnServerAllocHandler(gameServer);
      });
  areaToken_ = serverScope_.OnAreaCreated.Add(
      [this](multiplayer::AreaId area, platform::ecs::Entity entity) {
        OnAreaCreatedHandler(area, entity);
      });
}

TalvorAgones::~TalvorAgones() { Dispose(); }

void TalvorAgones::Dispose() {
  // The exchange lets only the first call through, so the destructor after an explicit Dispose
  // does nothing. Setting the flag before unsubscribing also stops updates that are already
  // queued.
  if (core_->disposed.exchange(true)) return;
  serverScope_.OnAreaCreated.Remove(areaToken_);
  manager_.OnServerAlloc.Remove(allocToken_);
}

void TalvorAgones::OnServerAllocHandler(const relay::agones::sdk::GameServer& gameServer) {
  try {
    const auto& meta = gameServer.object_meta();
    // Annotations first, then labels: a label wins over an annotation for the same field.
    Pairs pairs = SortedPairs(meta.annotations());
    Pairs labels = SortedPairs(meta.labels());
    // Pairs are applied front to back and the last write stays. With annotation "region" and label
    // "region" both present, the label is applied second.
    pairs.insert(pairs.end(), std::make_move_iterator(labels.begin()),
                 std::make_move_iterator(labels.end()));
    // The work captures the core rather than this, because it may run after the owner is gone.
    ecs_.Schedule(
        [core = core_](platform::ecs::CommandBuffer&, const Pairs& queued) { core->Apply(queued); },
        std::move(pairs));
  } catch (const std::exception& e) {
    core_->logger.Error(e, "Allocation update could not be handed to the relay thread");
  }
}

void TalvorAgones::OnAreaCreatedHandler(multiplayer::AreaId, platform::ecs::Entity scopeEntity) {
  // Later allocations change only the template, so areas that already exist keep the rules they
  // were created with.
  world_.AddOrReplace(scopeEntity, core_->roomTemplate);
}

const RoomComponent& TalvorAgones::RoomTemplate() const { return core_->roomTemplate; }

}  // namespace talvor::server
