/*
 * Connects relay events to the Agones SDK. Start-up waits for readiness; once the relay has
 * started, the watch and the health thread begin. Watch updates replace the server metadata and
 * the admitted tickets, which the connection validator reads under ticketsMutex_. Connects and
 * disconnects become queued list calls that one worker runs, so the relay thread does not wait for
 * the SDK; the shutdown helper is told after each call. The destructor detaches the handlers
 * before it ends the worker, because they use this object's queue.
 */
#include "relay/agones/AgonesServerManager.h"

#include <charconv>
#include <limits>
#include <string>

#include "relay/agones/DateTimeText.h"

namespace relay::agones {
namespace {

// Accepts a whole decimal number with optional surrounding white space and sign: " +12 " gives 12,
// while "12a", an empty text or a value outside 32 bits gives nothing.
std::optional<std::int32_t> ParseInt32(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return std::nullopt;
  text = text.substr(a, text.find_last_not_of(ws) - a + 1);
  // from_chars does not accept a leading plus, so it is removed here. A second sign is refused
  // first, since "+-5" would otherwise be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, which from_chars itself would leave unread without
  // an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

StringMap ToMap(const google::protobuf::Map<std::string, std::string>& map) {
  return StringMap(map.begin(), map.end());
}

}  // namespace

AgonesServerManager::AgonesServerManager(IRelayServer& relay, IAgonesSDK& agones,
                                         IServerInfoHolder& serverInfo,
                                         ShutdownHelper& shutdownHelper,
                                         platform::logging::Logger logger,
                                         platform::host::IClock& clock)
    : relay_(relay),
      agones_(agones),
      serverInfo_(serverInfo),
      shutdownHelper_(shutdownHelper),
      logger_(std::move(logger)),
      clock_(clock) {
  // Started in the body, when all members are constructed, because the worker uses the mutex and
  // the queue at once.
  listWorker_ = std::thread([this] { ListWorker(); });
  startingToken_ = relay_.OnServerStarting.Add([this](std::stop_token t) { OnServerStarting(t); });
  startedToken_ = relay_.OnServerStarted.Add([this] { OnServerStarted(); });
  stoppedToken_ = relay_.OnServerStopped.Add([this] { OnServerStopped(); });
  validatorToken_ = relay_.ConnectionValidators.Add(
      [this](const multiplayer::RelayConnectionOptions& options,
             const platform::transport::ConnectionRequest& request,
             std::optional<multiplayer::DisconnectedReason>& reason) {
        return OnCanConnect(options.ticket, request.RemoteEndPoint().ToString(), reason);
      });
  connectedToken_ = relay_.OnPlayerConnected.Add(
      [this](IRelayServer::Context&, multiplayer::PlayerId, const platform::io::Guid& user) {
        // The user id becomes text now, so the queued call owns its copy. The helper's notice is
        // passed separately so that it runs even when the SDK refuses the value.
        EnqueueListCall(
            [this, value = user.ToString()] {
              try {
                agones_.Beta().AppendListValueAsync(kConnectedPlayers, value);
              } catch (const std::exception& e) {
                logger_.Error(e, "Error in OnPlayerConnected");
              }
            },
            [this] { shutdownHelper_.OnPlayerConnected(); });
      });
  disconnectedToken_ = relay_.OnPlayerDisconnected.Add(
      [this](IRelayServer::Context& context, multiplayer::PlayerId, const platform::io::Guid& user,
             platform::transport::DisconnectReason) {
        // Read here, on the relay thread that owns the list, not later on the worker.
        const bool nobodyLeft = context.ConnectedPlayerCount() == 0;
        EnqueueListCall(
            [this, value = user.ToString()] {
              try {
                agones_.Beta().DeleteListValueAsync(kConnectedPlayers, value);
              } catch (const std::exception& e) {
                logger_.Error(e, "Error in OnPlayerDisconnected");
              }
            },
            [this, nobodyLeft] {
              if (nobodyLeft) shutdownHelper_.OnLastPlayerDisconnected();
            });
      });
}

AgonesServerManager::~AgonesServerManager() {
  // Requested before the join below, so that the health loop sees the stop at its next check or
  // sleep.
  stop_.request_stop();
  relay_.OnPlayerDisconnected.Remove(disconnectedToken_);
  relay_.OnPlayerConnected.Remove(connectedToken_);
  relay_.ConnectionValidators.Remove(validatorToken_);
  relay_.OnServerStopped.Remove(stoppedToken_);
  relay_.OnServerStarted.Remove(startedToken_);
  relay_.OnServerStarting.Remove(startingToken_);
  if (health_.joinable()) health_.join();
  {
    // With the handlers gone no new calls arrive. Waiting calls are discarded, but a call already
    // running finishes before the join returns. The flag is set under the mutex so that the worker
    // cannot miss the wake-up.
    std::lock_guard lock(listMutex_);
    listStopping_ = true;
    listCalls_.clear();
  }
  listChanged_.notify_all();
  listWorker_.join();
}

// Blocks the relay's start until the SDK answers OK or a stop is requested. A non-OK status and an
// exception are both retried.
void AgonesServerManager::OnServerStarting(std::stop_token token) {
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(kFirstReadyDelay);
  while (!token.stop_requested()) {
    try {
      const GrpcStatus status = agones_.ReadyAsync();
      if (status.code == StatusCode::OK) return;
      logger_.Warning(
          "Agones ReadyAsync returned non-OK status code {StatusCode}, retrying in {Delay}s",
          static_cast<std::int32_t>(status.code), delay.count());
    } catch (const std::exception& e) {
      logger_.Warning(e, "Agones ReadyAsync failed, retrying in {Delay}s", delay.count());
    }
    if (!clock_.SleepFor(delay, token)) break;
    // The waits are 1, 2, 4 and 8 s, then 10 s each, as 16 is capped.
    delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxReadyDelay));
  }
  logger_.Information("Server startup cancelled before Agones ReadyAsync succeeded");
}

void AgonesServerManager::OnServerStarted() {
  // The watch delivers the current state before it returns, so the first ticket list is handled
  // before the health thread is started.
  agones_.WatchGameServer([this](const sdk::GameServer& gs) { GameServerUpdateCallback(gs); });
  // Assigning to a joinable std::thread would terminate the process, so a repeated start event
  // keeps the existing thread.
  if (!health_.joinable()) {
    health_ = std::thread([this, stop = stop_.get_token()] { HealthLoop(stop); });
  }
}

// Just asks the health loop to end; the destructor joins it.
void AgonesServerManager::OnServerStopped() { stop_.request_stop(); }

// An exception ends the loop for good, while a returned status is not looked at.
void AgonesServerManager::HealthLoop(std::stop_token stop) {
  try {
    while (!stop.stop_requested()) {
      agones_.HealthAsync();
      if (!clock_.SleepFor(kHealthInterval, stop)) break;
    }
  } catch (const std::exception& e) {
    logger_.Error(e, "Agones health loop stopped: no further health is reported");
  }
}

// Refuses everybody until the first ticket list has arrived. The reason is written just on
// refusal, and the lock is released before logging.
bool AgonesServerManager::OnCanConnect(const multiplayer::ConnectionTicket& ticket,
                                       std::string_view remote,
                                       std::optional<multiplayer::DisconnectedReason>& reason) {
  {
    std::lock_guard lock(ticketsMutex_);
    if (allowedTickets_.contains(ticket)) return true;
  }
  logger_.Warning(
      "Connection request from [{Ip}] rejected: user [{Guid}] is not assigned to this server",
      std::string(remote), ticket.ToString());
  reason = multiplayer::DisconnectedReason::ExpiredTicket;
  return false;
}

// Keeps failures away from the SDK's thread. DebugAgonesSdk, for one, may deliver from inside
// HealthAsync, where an escaping exception would end the health loop.
void AgonesServerManager::GameServerUpdateCallback(const sdk::GameServer& gameServer) {
  try {
    HandleUpdate(gameServer);
  } catch (const std::exception& e) {
    logger_.Error(e, "Game server update could not be handled: {Reason}", e.what());
  }
}

// Applies an update in steps: metadata, tickets, server id, allocation time, then the event, so
// OnServerAlloc handlers find the earlier results in place. A throw or a missing list skips the
// remaining steps.
void AgonesServerManager::HandleUpdate(const sdk::GameServer& gameServer) {
  const auto& meta = gameServer.object_meta();
  serverInfo_.SetAnnotations(ToMap(meta.annotations()));
  serverInfo_.SetLabels(ToMap(meta.labels()));

  const auto& lists = gameServer.status().lists();
  const auto assigned = lists.find(kAssignedPlayers);
  // A missing list keeps the previous tickets, whereas a list that is present but empty goes on
  // and clears them.
  if (assigned == lists.end()) {
    logger_.Error("Assigned players list not found");
    return;
  }
  // Built aside without the lock: if one value fails to parse, the old set stays whole, and
  // connection checks do not wait for the parsing.
  std::unordered_set<multiplayer::ConnectionTicket> tickets;
  std::string joined;
  for (const auto& value : assigned->second.values()) {
    tickets.insert(multiplayer::ConnectionTicket::Parse(std::string_view(value)));
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  {
    std::lock_guard lock(ticketsMutex_);
    allowedTickets_ = std::move(tickets);
  }
  logger_.Debug("Assigned players: {Players}", joined);

  const auto& annotations = meta.annotations();
  if (const auto id = annotations.find(kServerIdAnnotation); id != annotations.end()) {
    // An unreadable id is logged and the previous one stays in effect.
    if (const auto parsed = ParseInt32(id->second)) {
      serverInfo_.SetServerId(*parsed);
      logger_.Information("Server ID set to {ServerId}", *parsed);
    } else {
      logger_.Error("Invalid Server ID annotation value: {Value}", id->second);
    }
  }
  if (const auto at = annotations.find(kLastAllocatedAnnotation); at != annotations.end()) {
    // Malformed time text throws here, after the new tickets took effect but before OnServerAlloc
    // is raised.
    shutdownHelper_.OnLastAllocated(ParseDateTimeOffset(at->second));
  }
  OnServerAlloc.Raise(gameServer);
}

// Queues the SDK work as call and the follow-up as always. When the queue is full or closing, call
// is dropped but always still runs, on the caller's thread, so the player bookkeeping does not
// miss the event.
void AgonesServerManager::EnqueueListCall(std::function<void()> call,
                                          std::function<void()> always) {
  {
    std::lock_guard lock(listMutex_);
    // The limit counts waiting calls; the one being run has already left the queue.
    if (!listStopping_ && listCalls_.size() < kMaxPendingListCalls) {
      listCalls_.push_back({std::move(call), std::move(always)});
      listChanged_.notify_all();
      return;
    }
  }
  logger_.Error("Agones list update dropped: {Count} updates are already waiting",
                kMaxPendingListCalls);
  always();
}

// Holds the lock except while a call runs, so the relay thread can keep queueing during a slow SDK
// request.
void AgonesServerManager::ListWorker() {
  std::unique_lock lock(listMutex_);
  for (;;) {
    listChanged_.wait(lock, [this] { return listStopping_ || !listCalls_.empty(); });
    // Checked before the queue is used, so a stop wins over calls still waiting.
    if (listStopping_) return;
    ListCall next = std::move(listCalls_.front());
    listCalls_.pop_front();
    // Set before the lock is released; otherwise WaitForListCalls could see an empty queue and
    // return while this call is still running.
    listBusy_ = true;
    lock.unlock();
    next.call();
    try {
      next.always();
    } catch (const std::exception& e) {
      logger_.Error(e, "Error in the idle-shutdown bookkeeping");
    }
    lock.lock();
    listBusy_ = false;
    // Wakes WaitForListCalls, which waits on the same condition variable for the queue to be empty
    // and idle.
    listChanged_.notify_all();
  }
}

// Also returns once stopping begins, even if calls were discarded. It must not be used from within
// a list call, because listBusy_ stays true until that call ends.
void AgonesServerManager::WaitForListCalls() {
  std::unique_lock lock(listMutex_);
  listChanged_.wait(lock, [this] { return listStopping_ || (listCalls_.empty() && !listBusy_); });
}

}  // namespace relay::agones
