/*
 * Keeps a server's entry in the master server list current from a background thread. StartAsync
 * checks the options, hooks the relay's connect and disconnect events and starts RunLoop, which
 * sends a heartbeat, waits for a Signal or the idle interval, and sends the next. SendHeartbeat
 * reads the player count, builds the JSON and hands it to Post, which logs a refused or failed
 * request. StopAsync unhooks the events, joins the loop and only then posts the leave message, so
 * no heartbeat from the loop can follow it.
 */
#include "relay/serverlist/SelfHostedServerListReporter.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "relay/serverlist/ServerListMessages.h"

namespace relay::serverlist {
namespace {

using masterserver::SupportedGameName;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr int kMinPublicPort = 1;
constexpr int kMaxPublicPort = 65535;

// Empty text counts as blank too, because the search finds nothing in it.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Byte length of the first `characters` UTF-8 characters of `s` (the whole text when shorter).
std::size_t PrefixBytes(std::string_view s, std::size_t characters) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < characters && i < s.size(); ++n) {
    // Steps over the lead byte, then over its continuation bytes (binary 10xxxxxx). A two-byte
    // character C3 A9 counts once, since A9 & C0 is 80, so a cut in valid UTF-8 never falls inside
    // a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

SelfHostedServerListReporter::SelfHostedServerListReporter(Dependencies deps)
    : deps_(std::move(deps)) {}

SelfHostedServerListReporter::~SelfHostedServerListReporter() {
  // Token 0 stands for no registration: StartAsync returned early, or StopAsync has already
  // removed the handlers. They capture this, so they must be gone before the object is.
  if (connectedToken_ != 0) deps_.relay.OnPlayerConnected.Remove(connectedToken_);
  if (disconnectedToken_ != 0) deps_.relay.OnPlayerDisconnected.Remove(disconnectedToken_);
  EndLoop();
}

// Tries the name localhost, then IPv4, then IPv6. Nothing is resolved, so a DNS name that points
// to a loopback address still gives false.
bool SelfHostedServerListReporter::IsLoopbackHost(const std::optional<std::string>& host) {
  if (!host || IsBlank(*host)) return false;
  std::string text(Trim(*host));
  if (EqualsIgnoreCaseAscii(text, "localhost")) return true;

  in_addr v4{};
  // The liberal IPv4 forms ("127.1", a single number) count as addresses too.
  if (inet_aton(text.c_str(), &v4) != 0) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // inet_pton takes neither brackets nor a scope, so [::1%lo] is first reduced to ::1%lo and then
  // to ::1.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (const auto scope = text.find('%'); scope != std::string::npos) text.resize(scope);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoopback.data(), 16) == 0) return true;
    static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                                0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(v6.s6_addr, kMappedPrefix.data(), 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

// Prefers a non-blank "detail" string of a JSON object and returns it uncut; otherwise the raw
// body is used, shortened if it is long.
std::string SelfHostedServerListReporter::ExtractProblemDetail(std::string_view body) {
  if (IsBlank(body)) return {};
  boost::system::error_code ec;
  // With an error code, malformed text is reported through ec instead of an exception, so a
  // plain-text answer falls through to the raw body.
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (!ec && parsed.is_object()) {
    const auto* detail = parsed.as_object().if_contains("detail");
    if (detail != nullptr && detail->is_string()) {
      const auto& text = detail->as_string();
      if (!IsBlank(std::string_view(text.data(), text.size()))) return std::string(text);
    }
  }
  const std::size_t cut = PrefixBytes(body, kMaxReasonCharacters);
  // A body of exactly 500 characters is returned whole; at 501 the first 500 are kept and the dots
  // are added.
  if (cut == body.size()) return std::string(body);
  return std::string(body.substr(0, cut)) + "...";
}

void SelfHostedServerListReporter::StartAsync(std::stop_token) {
  const auto& o = deps_.serverList;
  auto& log = deps_.logger;
  if (!o.Enabled) {
    log.Information("Server list reporting is disabled (ServerList:Enabled=false).");
    return;
  }
  if (IsBlank(o.Name) || o.MaxPlayers <= 0) {
    log.Warning(
        "Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not reporting.");
    // The line above names both keys; a host needs to know which one to fix.
    if (IsBlank(o.Name))
      log.Warning("ServerList:Name is empty: set the name players see in the list.");
    if (o.MaxPlayers <= 0) {
      log.Warning("ServerList:MaxPlayers is {MaxPlayers}: set it to 1 or more.", o.MaxPlayers);
    }
    return;
  }
  if (!o.PublicHost || IsBlank(*o.PublicHost) || !o.PublicPort || *o.PublicPort < kMinPublicPort ||
      *o.PublicPort > kMaxPublicPort) {
    log.Warning(
        "Server list reporting is enabled but no public address is configured "
        "(ServerList:PublicHost/PublicPort). Not reporting.");
    return;
  }
  if (IsLoopbackHost(o.PublicHost)) {
    log.Warning(
        "Server list reporting is enabled but PublicHost \"{Host}\" is a loopback address other "
        "players cannot reach. The master server rejects such listings, so set "
        "ServerList:PublicHost to a public address or hostname. Not reporting.",
        *o.PublicHost);
    return;
  }
  // Set only after all checks have passed. After an early return StopAsync does nothing, so a
  // server that was never announced sends no leave.
  started_ = true;
  connectedToken_ =
      deps_.relay.OnPlayerConnected.Add([this](IRelayServer::Context&, multiplayer::PlayerId,
                                               const platform::io::Guid&) { Signal(); });
  disconnectedToken_ = deps_.relay.OnPlayerDisconnected.Add(
      [this](IRelayServer::Context&, multiplayer::PlayerId, const platform::io::Guid&,
             platform::transport::DisconnectReason) { Signal(); });
  // An exception leaving a thread's function would end the process, so a fault is stored for
  // StopAsync to log. A cancellation is an ordinary way out and is dropped.
  loop_ = std::thread([this, stop = loopStop_.get_token()] {
    try {
      RunLoop(stop);
    } catch (const platform::http::OperationCanceled&) {
    } catch (...) {
      loopFault_ = std::current_exception();
    }
  });
  // A game value without a name is logged as its number.
  const auto game = SupportedGameName(deps_.game.Game());
  log.Information(
      "Server list reporting enabled as \"{Name}\" ({Game}).", o.Name,
      game ? std::string(*game) : std::to_string(static_cast<std::int32_t>(deps_.game.Game())));
}

void SelfHostedServerListReporter::StopAsync(std::stop_token cancellation) {
  if (!started_) return;
  deps_.relay.OnPlayerConnected.Remove(connectedToken_);
  deps_.relay.OnPlayerDisconnected.Remove(disconnectedToken_);
  connectedToken_ = disconnectedToken_ = 0;
  // Joins the thread, so loopFault_ can be read below without a lock.
  EndLoop();
  if (loopFault_) {
    try {
      std::rethrow_exception(loopFault_);
    } catch (const std::exception& e) {
      deps_.logger.Warning(e, "Server list reporter loop faulted during shutdown.");
    } catch (...) {
      deps_.logger.Warning("Server list reporter loop faulted during shutdown.");
    }
    loopFault_ = nullptr;
  }
  // Runs on the caller's token, because loopStop_ is already stopped by now and this request still
  // has to go out.
  SendLeave(cancellation);
}

void SelfHostedServerListReporter::EndLoop() {
  loopStop_.request_stop();
  {
    // Taken so that a loop between its check and its wait cannot miss the stop.
    std::lock_guard lock(mutex_);
  }
  wake_.notify_all();
  // Not joinable when the loop was never started or an earlier call has joined it, so StopAsync
  // and the destructor can both come here.
  if (loop_.joinable()) loop_.join();
}

void SelfHostedServerListReporter::Signal() {
  {
    std::lock_guard lock(mutex_);
    // The flag keeps a signal that arrives while the loop is busy with a heartbeat and nobody
    // waits on wake_; the next wait then ends at once.
    wakePending_ = true;
  }
  wake_.notify_all();
}

void SelfHostedServerListReporter::RunLoop(std::stop_token stop) {
  auto& clock = deps_.clock;
  SendHeartbeat(stop);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // True means a player change; false means the idle interval passed or a stop came.
      const bool woken = clock.WaitUntil(lock, wake_, clock.Now() + kIdleInterval, stop,
                                         [this] { return wakePending_; });
      if (woken) {
        wakePending_ = false;
        // The predicate is never true, so further signals neither shorten nor extend this wait.
        // With one connect at 3 s and another at 4 s, a single heartbeat starts at about 5 s.
        clock.WaitUntil(lock, wake_, clock.Now() + kDebounce, stop, [] { return false; });
        // Changes during the debounce ride on this heartbeat.
        wakePending_ = false;
      }
    }
    // A stop can end either wait, and no heartbeat should follow it. mutex_ is released by now, so
    // Signal does not block while the heartbeat waits for the relay thread or the network.
    if (stop.stop_requested()) break;
    SendHeartbeat(stop);
  }
}

void SelfHostedServerListReporter::SendHeartbeat(std::stop_token stop) {
  constexpr std::string_view kAction = "heartbeat";
  const auto& o = deps_.serverList;
  std::int32_t players = 0;
  try {
    // Without a count nothing is posted; the loop tries again on its next pass.
    players = deps_.players.ReadConnectedPlayerCount(
        stop, std::chrono::duration_cast<std::chrono::milliseconds>(kPlayerCountTimeout));
  } catch (const platform::http::OperationCanceled&) {
    // A stop is the normal end and stays quiet, while a cancellation without one is logged.
    if (stop.stop_requested()) return;
    deps_.logger.Warning("Server list {Action} failed: {Reason}", kAction,
                         "The operation was canceled.");
    return;
  } catch (const std::exception& e) {
    deps_.logger.Warning("Server list {Action} failed: {Reason}", kAction, e.what());
    return;
  }
  // A password that is set but empty is announced as no password.
  const ServerListHeartbeat message{
      .serverUuid = deps_.identity.ServerUuid(),
      .name = o.Name,
      .game = deps_.game.Game(),
      .gamemode = o.Gamemode,
      .maxPlayers = o.MaxPlayers,
      .playerCount = players,
      .version = deps_.version,
      .host = o.PublicHost,
      .port = o.PublicPort,
      .requiresPassword = deps_.server.Password.has_value() && !deps_.server.Password->empty(),
      .description = o.Description,
      .country = o.Country,
  };
  Post(ToJson(message), kAction, stop);
}

void SelfHostedServerListReporter::SendLeave(std::stop_token stop) {
  Post(ToJson(ServerListLeave{deps_.identity.ServerUuid(), deps_.game.Game()}), "leave", stop);
}

std::optional<std::string> SelfHostedServerListReporter::Post(const std::string& json,
                                                              std::string_view action,
                                                              std::stop_token stop) {
  try {
    platform::http::HttpPostRequest request{
        .url = deps_.app.MasterServerUrl + "/api/serverlist/" + std::string(action),
        .body = json,
        .contentType = "application/json; charset=utf-8",
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout),
    };
    platform::http::HttpPostResponse response = deps_.http.Post(request, stop);
    // Only 2xx counts as accepted; a 3xx answer is logged as rejected, just like 4xx and 5xx.
    if (response.statusCode >= 200 && response.statusCode <= 299) return std::move(response.body);
    deps_.logger.Warning("Server list {Action} was rejected with {StatusCode}: {Reason}", action,
                         response.statusCode, ExtractProblemDetail(response.body));
  } catch (const platform::http::OperationCanceled& e) {
    if (!stop.stop_requested()) {
      deps_.logger.Warning("Server list {Action} failed: {Reason}", action, e.what());
    }
  } catch (const std::exception& e) {
    deps_.logger.Warning("Server list {Action} failed: {Reason}", action, e.what());
  }
  return std::nullopt;
}

}  // namespace relay::serverlist
