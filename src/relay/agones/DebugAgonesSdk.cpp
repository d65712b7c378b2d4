/*
 * Imitates the Agones SDK inside the process. Registering the watch delivers a fixed game server
 * at once, and health calls repeat that delivery at random on their own thread. The list
 * operations wait a random time, then change a mutex-guarded map and throw for duplicate or
 * missing values, so callers meet the delays and refusals they must handle.
 */
#include "relay/agones/DebugAgonesSdk.h"

#include <algorithm>
#include <random>
#include <thread>

namespace relay::agones {
namespace {

constexpr std::uint64_t kHealthRedeliveryRate = 10;

GrpcStatus Cancelled() { return {StatusCode::CANCELLED, ""}; }

}  // namespace

// The function-local statics are initialised once, even with several threads, and the mutex then
// serialises use of the engine. The shift clears the top bit, so the result also fits a signed
// 64-bit integer.
std::uint64_t ProcessRandom() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return engine() >> 1;
}

DebugBetaAgonesSdk::DebugBetaAgonesSdk(Delay delay) : delay_(std::move(delay)) {
  if (!delay_) delay_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The remainder is 0 to 49, added to the minimum of 50: r = 123 leaves 23 and waits 73 ms.
void DebugBetaAgonesSdk::SimulateDelay() {
  const auto r = static_cast<std::uint32_t>(ProcessRandom()) & 0x7FFFFFFFu;
  delay_(std::chrono::milliseconds(kMinDelayMs + static_cast<std::int64_t>(r % kDelaySpreadMs)));
}

// Waits before taking the lock, so that concurrent operations do not queue behind each other's
// delay.
void DebugBetaAgonesSdk::AppendListValueAsync(const std::string& key, const std::string& value) {
  SimulateDelay();
  std::lock_guard lock(mutex_);
  // The first append to a key creates its list.
  auto& list = lists_[key];
  if (std::find(list.begin(), list.end(), value) != list.end()) {
    throw AgonesSdkError(Cancelled(), "Value '" + value + "' already exists in list '" + key + "'");
  }
  list.push_back(value);
}

// An unknown list and an absent value both throw, with different messages. Deleting the last value
// keeps the empty list, so List then returns an empty vector and not none.
void DebugBetaAgonesSdk::DeleteListValueAsync(const std::string& key, const std::string& value) {
  SimulateDelay();
  std::lock_guard lock(mutex_);
  const auto it = lists_.find(key);
  if (it == lists_.end()) throw AgonesSdkError(Cancelled(), "List '" + key + "' not found");
  auto& list = it->second;
  const auto at = std::find(list.begin(), list.end(), value);
  if (at == list.end()) {
    throw AgonesSdkError(Cancelled(), "Value '" + value + "' not found in list '" + key + "'");
  }
  list.erase(at);
}

std::optional<std::vector<std::string>> DebugBetaAgonesSdk::List(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = lists_.find(key);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

DebugAgonesSdk::DebugAgonesSdk(IProcessExit& exit, Random random,
                               DebugBetaAgonesSdk::Delay listDelay)
    : exit_(exit), random_(std::move(random)), beta_(std::move(listDelay)) {
  // An empty function would throw when called, so the default is put in here, before the first
  // health call.
  if (!random_) random_ = &ProcessRandom;
}

GrpcStatus DebugAgonesSdk::ReadyAsync() { return {StatusCode::OK, ""}; }

GrpcStatus DebugAgonesSdk::HealthAsync() {
  // The delivery comes before the OK result, so an exception from the callback leaves HealthAsync
  // without a status.
  if (random_() % kHealthRedeliveryRate == 0) PerformCallback();
  return {StatusCode::OK, ""};
}

// Stores the callback before delivering, since PerformCallback reads it from the member. A later
// registration replaces the earlier one.
void DebugAgonesSdk::WatchGameServer(GameServerCallback callback) {
  callback_ = std::move(callback);
  PerformCallback();
}

void DebugAgonesSdk::ShutDownAsync() { exit_.Exit(0); }

void DebugAgonesSdk::PerformCallback() {
  // Health calls may come before a watch is registered; there is then nobody to deliver to.
  if (!callback_) return;
  callback_(FixedGameServer());
}

// Indexing the lists map creates an empty "assignedPlayers" entry. AgonesServerManager therefore
// handles the update fully but admits no ticket; without the entry it would log an error and stop
// early. The server id and allocation time annotations are absent, so those steps are skipped.
sdk::GameServer DebugAgonesSdk::FixedGameServer() {
  sdk::GameServer gs;
  auto& labels = *gs.mutable_object_meta()->mutable_labels();
  labels["environment"] = "production";
  labels["region"] = "EuWest";
  auto& annotations = *gs.mutable_object_meta()->mutable_annotations();
  annotations["roomProperty/LevelId"] = "1";
  annotations["roomProperty/TournamentRounds"] = "3";
  annotations["roomProperty/EnemiesNgPlusLevel"] = "0";
  annotations["roomProperty/GourdAllowed"] = "true";
  annotations["roomProperty/ConsumablesAllowed"] = "true";
  annotations["roomProperty/ImmobilizeAllowed"] = "true";
  annotations["roomProperty/PhantomRushAllowed"] = "true";
  annotations["roomProperty/CheatsAllowed"] = "true";
  annotations["roomProperty/AntiStallEnabled"] = "true";
  gs.mutable_status()->set_state("Ready");
  (*gs.mutable_status()->mutable_lists())["assignedPlayers"];
  return gs;
}

}  // namespace relay::agones
