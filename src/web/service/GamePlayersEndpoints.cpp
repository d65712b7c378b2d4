/*
 * Answers admin requests that list the game players or ban, unban, kick, whitelist or unwhitelist
 * one of them. Routes binds each request to a handler and builds the repositories on that
 * request's unit of work, so their reads and writes belong together. The list path joins database
 * rows with the relay's connected users. The ban and whitelist removal paths depend on order:
 * write, commit, revoke the tickets, and for a ban kick last. HandleConnect in GameEndpoints
 * relies on this, since a revocation makes it check the player's rows again before it issues a
 * ticket.
 */
#include "web/service/GamePlayersEndpoints.h"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "multiplayer/DisconnectedReason.h"
#include "platform/json/DateTime.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/GuidListContext.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/service/WebApiServices.h"

namespace web::service::GamePlayersEndpoints {

namespace {

using platform::http::Response;
using web::contract::Error;
using web::contract::GamePlayerResponse;
using web::contract::GamePlayersPagedResponse;
using web::contract::ErrorCodes::PlayersNotFound;
using web::db::DbTime;

constexpr std::string_view kUnknown = "<unknown>";

Response NotFound() {
  return Response::Json(
      404, web::contract::Write(Error(PlayersNotFound), web::contract::Settings::WebApi));
}

// Returns a view into `text`, so the caller's string must outlive the result. Text made only of
// blanks gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Carries the reading over unchanged and marks it Unspecified, so the contract value itself claims
// no time zone.
platform::json::DateTime ToContractTime(DbTime t) {
  return platform::json::DateTime::Unspecified(platform::json::CalendarTime{t.time_since_epoch()});
}

// The values are matched to the response by position. The four flags at the end are all bool, so
// swapping two of them would still compile and show wrong states in the panel.
GamePlayerResponse FromEntity(const web::db::GamePlayerEntity& e, bool isOnline, bool isWhitelisted,
                              bool isBanned, bool isAdmin) {
  return GamePlayerResponse{e.Id,
                            e.UserGuid,
                            e.Nickname,
                            e.AvatarUrl,
                            ToContractTime(e.FirstSeenAt),
                            ToContractTime(e.LastJoinedAt),
                            e.JoinCount,
                            isOnline,
                            isWhitelisted,
                            isBanned,
                            isAdmin};
}

// Caps instead of wrapping: 3,000,000,000 becomes 2,147,483,647, where a bare cast would give a
// negative count.
std::int32_t ClampCount(std::size_t n) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

// Built on the first call, so it does not depend on the order in which static objects of other
// files are set up.
const platform::logging::Logger& Log() {
  static const platform::logging::Logger logger{std::string(kLogCategory)};
  return logger;
}

// Commits the handler's transaction before anything outside the database acts on it, so a
// player who sees the kick and reconnects at once meets the change. The route's unit of work
// returns once the change is visible, without waiting for the disk, whose word the route
// pipeline alone tells.
void CommitEarly(web::db::IUnitOfWork& unitOfWork) {
  // With no open transaction this does nothing, so a handler also works on a unit of work that has
  // none.
  if (unitOfWork.HasTransaction()) unitOfWork.Commit();
}

// The relay thread's kick, queued and not waited for: the ticket is already revoked, so the
// player cannot come back while the relay thread is slow to take it.
void Kick(host::IRelayAccess& relay, const platform::io::Guid& userGuid,
          multiplayer::DisconnectedReason reason) {
  relay.Kick(userGuid, static_cast<std::uint8_t>(reason));
}

}  // namespace

DbTime ActiveSince(std::chrono::system_clock::time_point now, std::int32_t days) {
  const DbTime nowDb = web::db::ToDbTime(now);
  const DbTime earliest = web::db::MinDbTime();
  // A clock at or before the first date leaves nothing to subtract from, and the span below would
  // be zero or negative.
  if (nowDb <= earliest) return earliest;
  // Compare in whole days first so that the subtraction itself cannot leave
  // the representable range.
  const auto available = std::chrono::floor<std::chrono::days>(nowDb - earliest).count();
  // With 10.5 days between the first date and now, `available` is 10: a request for 10 days or
  // more gives the first date, while 9 is subtracted normally.
  if (days >= available) return earliest;
  return nowDb - std::chrono::days{days};
}

GamePlayersPagedResponse ListPlayers(const ListServices& s, const PlayersQuery& query,
                                     std::chrono::system_clock::time_point now) {
  // Out-of-range paging is corrected, not refused: a limit of 0 becomes 1, 500 becomes 200, and an
  // offset of -5 becomes 0.
  const std::int32_t limit = std::clamp(query.limit, 1, kMaxLimit);
  const std::int32_t offset = std::max(query.offset, 0);

  // The counts describe the whole server and ignore the query's filters. They are filled in first
  // so that the early returns below still carry them with an empty item list.
  GamePlayersPagedResponse response;
  response.WhitelistedCount = s.whitelist.GetCountAsync();
  response.BannedCount = s.bans.GetActiveCountAsync();
  const std::vector<platform::io::Guid> connected = s.relay.ConnectedUsers();
  // Repository rows hold guids as text, so the connected users are turned into the same form for
  // comparing. The set also makes a user who is listed twice count once. This one snapshot serves
  // the count, the online filter and the row flags, which therefore agree with each other.
  std::set<std::string> connectedTexts;
  for (const auto& g : connected) connectedTexts.insert(g.ToString());
  response.OnlineCount = ClampCount(connectedTexts.size());
  response.TotalCount = s.players.GetCountAsync();

  // No value means that any player may match, while an empty set means that none can. The two must
  // stay apart. An unknown scope leaves it without a value and so lists everyone.
  std::optional<std::set<std::string>> candidates;
  if (query.scope == kScopeWhitelist) {
    candidates = s.whitelist.GetAllGuidsAsync();
  } else if (query.scope == kScopeBanned) {
    candidates = s.bans.GetAllActiveGuidsAsync();
  }
  // Narrows a scope already chosen or, without one, becomes the candidate set itself. With
  // whitelist {A, B} and connected {B, C}, only B remains.
  if (query.onlineOnly) {
    if (candidates) {
      std::erase_if(*candidates,
                    [&](const std::string& guid) { return !connectedTexts.contains(guid); });
    } else {
      candidates = connectedTexts;
    }
  }
  // Nobody can match, so the page query is skipped.
  if (candidates && candidates->empty()) return response;

  web::db::GamePlayerFilter filter;
  // A search of blanks alone counts as no search, so it does not filter the list.
  if (query.search) {
    const std::string_view trimmed = TrimBlanks(*query.search);
    if (!trimmed.empty()) filter.Search = std::string(trimmed);
  }
  // Zero or negative days switch this filter off, which also means ActiveSince gets only positive
  // spans from here.
  if (query.activeWithinDays && *query.activeWithinDays > 0) {
    filter.ActiveSince = ActiveSince(now, *query.activeWithinDays);
  }
  // The whole set travels as one JSON text, so the filter has the same shape for one guid or for
  // thousands.
  if (candidates) {
    filter.UserGuidsJson = web::db::GuidListContext::Serialize(
        std::vector<std::string>(candidates->begin(), candidates->end()));
  }
  // Both casts go by number, so the query's enums and the repository's enums must keep equal
  // values for equal meanings. Reordering one side would change the sorting without a compile
  // error.
  filter.Sort = static_cast<web::db::GamePlayerSort>(query.sort);
  filter.Direction = static_cast<web::db::SortDirection>(query.direction);

  const auto page = s.players.GetFilteredAsync(filter, offset, limit);
  // Reached when nothing matches or when the offset lies past the last match. The flag lookups
  // below then never run with an empty guid list.
  if (page.empty()) return response;

  // The flags are fetched for the whole page at once, so a page of 200 rows costs three lookups
  // and not 600.
  std::vector<std::string> guids;
  guids.reserve(page.size());
  for (const auto& row : page) guids.push_back(row.UserGuid);
  const auto whitelisted = s.whitelist.GetGuidsAsync(guids);
  const auto banned = s.bans.GetActiveGuidsAsync(guids);
  const auto admins = s.users.GetAdminSubjectIdsAsync(guids);

  response.Items.reserve(page.size());
  for (const auto& row : page) {
    response.Items.push_back(
        FromEntity(row, connectedTexts.contains(row.UserGuid), whitelisted.contains(row.UserGuid),
                   banned.contains(row.UserGuid), admins.contains(row.UserGuid)));
  }
  return response;
}

Response HandleGetPlayers(const ListServices& services, const PlayersQuery& query,
                          const platform::host::IClock& clock) {
  return Response::Json(200, web::contract::Write(ListPlayers(services, query, clock.UtcNow()),
                                                  web::contract::Settings::WebApi));
}

// Each kind other than Utc is taken as the server's wall clock. The offset is looked up for that
// local reading, so it follows the expiry date and not today's: 14:00 at an offset of +02:00
// becomes 12:00 UTC.
DbTime ExpiryToUtc(const platform::json::DateTime& value) {
  using platform::json::DateTimeKind;
  if (value.kind == DateTimeKind::Utc) return DbTime{value.value.time_since_epoch()};
  const auto utc = value.value - platform::json::LocalOffsetAtLocal(value.value);
  return DbTime{utc.time_since_epoch()};
}

std::string FormatRoundTripUtc(DbTime utc) {
  // Rounds down, not toward zero, so the time within the day stays non-negative before 1970 too.
  // One tick before the epoch prints as 1969-12-31T23:59:59.9999999Z.
  const auto day = std::chrono::floor<std::chrono::days>(utc);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{day.time_since_epoch()}};
  const auto sinceMidnight = utc - day;
  const auto h = std::chrono::floor<std::chrono::hours>(sinceMidnight);
  const auto m = std::chrono::floor<std::chrono::minutes>(sinceMidnight - h);
  const auto sec = std::chrono::floor<std::chrono::seconds>(sinceMidnight - h - m);
  // What is left after whole seconds, counted in DbTime's own unit. The seven digits below fit a
  // unit of 100 ns, so a remainder of 5 prints as .0000005.
  const auto ticks = (sinceMidnight - h - m - sec).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), sec.count(), ticks);
}

// The first authenticated identity decides alone. If it has no name claim the result is empty,
// even when a later identity has one.
std::optional<std::string> AdminName(const platform::http::ClaimsPrincipal& principal) {
  for (const auto& identity : principal.Identities()) {
    if (!identity.IsAuthenticated()) continue;
    // The conditional yields a temporary string in either case, and binding it to a const
    // reference keeps it alive for the claim loop.
    const std::string& type =
        identity.NameClaimType().empty() ? std::string("name") : identity.NameClaimType();
    for (const auto& claim : identity.Claims()) {
      if (claim.type == type) return claim.value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Response HandleBan(const platform::io::Guid& userGuid,
                   const std::optional<web::contract::BanPlayerRequest>& request,
                   const platform::http::ClaimsPrincipal& principal,
                   web::db::IGamePlayerRepository& players, web::db::IBannedPlayerRepository& bans,
                   web::db::IUnitOfWork& unitOfWork, host::IRelayAccess& relay,
                   relay::ConnectionTicketStore& tickets) {
  const std::string guidText = userGuid.ToString();
  const auto player = players.GetByUserGuidAsync(guidText);
  // Checked before the write, so an unknown guid leaves no ban row, revokes nothing and kicks
  // nobody.
  if (!player) return NotFound();

  // Without a body both stay empty, which stores a ban with neither reason nor expiry and logs the
  // expiry as "never".
  std::optional<DbTime> expiresAt;
  std::optional<std::string> reason;
  if (request) {
    if (request->ExpiresAt) expiresAt = ExpiryToUtc(*request->ExpiresAt);
    reason = request->Reason;
  }
  const auto adminId = host::GetUserId(principal);
  bans.BanAsync(guidText, adminId, reason, expiresAt);
  CommitEarly(unitOfWork);
  // From here the ban is in force: it is logged, and its ticket and peer go, whatever the
  // relay thread or the disk does next.
  Log().Information(
      "Player banned: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] "
      "({AdminName}); reason: {Reason}, expires: {ExpiresAt}",
      guidText, player->Nickname.value_or(std::string(kUnknown)), adminId,
      AdminName(principal).value_or(std::string(kUnknown)), reason.value_or(std::string("<none>")),
      expiresAt ? FormatRoundTripUtc(*expiresAt) : std::string("never"));
  // Revoked before the kick, so a kicked player holds no ticket to come back with. Asking for a
  // new one meets the committed ban.
  tickets.RevokeByUser(userGuid);
  Kick(relay, userGuid, multiplayer::DisconnectedReason::Banned);
  return Response::Status(204);
}

// Needs no early commit, because nothing outside the database acts on a lifted ban: the player's
// next connect simply reads the rows again.
Response HandleUnban(const platform::io::Guid& userGuid, web::db::IBannedPlayerRepository& bans) {
  return bans.UnbanAsync(userGuid.ToString()) ? Response::Status(204) : NotFound();
}

Response HandleKick(const platform::io::Guid& userGuid,
                    const platform::http::ClaimsPrincipal& principal,
                    web::db::IGamePlayerRepository& players, host::IRelayAccess& relay,
                    relay::ConnectionTicketStore& tickets) {
  // Acts before the lookup, so neither a slow database nor a failing query can hold back the kick.
  tickets.RevokeByUser(userGuid);
  Kick(relay, userGuid, multiplayer::DisconnectedReason::Kicked);
  const std::string guidText = userGuid.ToString();
  // Serves the log line only. A player without a row is still kicked and is logged as "<unknown>".
  const auto player = players.GetByUserGuidAsync(guidText);
  const std::optional<std::string> nickname = player ? player->Nickname : std::nullopt;
  Log().Information(
      "Player kicked: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] "
      "({AdminName})",
      guidText, nickname.value_or(std::string(kUnknown)), host::GetUserId(principal),
      AdminName(principal).value_or(std::string(kUnknown)));
  return Response::Status(204);
}

Response HandleWhitelist(const platform::io::Guid& userGuid,
                         const std::optional<web::contract::WhitelistPlayerRequest>& request,
                         const platform::http::ClaimsPrincipal& principal,
                         web::db::IGamePlayerRepository& players,
                         web::db::IWhitelistedPlayerRepository& whitelist) {
  const std::string guidText = userGuid.ToString();
  // Only players who already have a row can be whitelisted. A rejected connect creates that row
  // through RegisterSeenAsync, so someone turned away once can be added here.
  if (!players.GetByUserGuidAsync(guidText)) return NotFound();
  whitelist.AddAsync(guidText, host::GetUserId(principal),
                     request ? request->Notes : std::optional<std::string>{});
  return Response::Status(204);
}

Response HandleUnwhitelist(const platform::io::Guid& userGuid,
                           web::db::IWhitelistedPlayerRepository& whitelist,
                           web::db::IUnitOfWork& unitOfWork,
                           relay::ConnectionTicketStore& tickets) {
  const std::string guidText = userGuid.ToString();
  if (!whitelist.RemoveAsync(guidText)) return NotFound();
  // The removal must be visible before the revocation. In the other order, a connect could start
  // after the revocation, still read the old whitelist row and receive a ticket that nothing takes
  // back.
  CommitEarly(unitOfWork);
  tickets.RevokeByUser(userGuid);
  return Response::Status(204);
}

std::vector<web::routing::Route> Routes(std::shared_ptr<const AdminServices> services) {
  using web::routing::MakeRoute;
  using Request = platform::http::Request;
  using Uow = web::db::IUnitOfWork;
  using web::contract::UserGuidRoute;
  using Ban = std::optional<web::contract::BanPlayerRequest>;
  using Whitelist = std::optional<web::contract::WhitelistPlayerRequest>;
  // The lambdas capture `s` by value, so each one that uses it holds its own shared pointer and
  // keeps the services alive as long as its route exists.
  const auto& s = services;
  std::vector<web::routing::Route> routes{
      MakeRoute<web::contract::GamePlayersQuery>(
          "GET", "/game-players",
          [s](Request&, Uow& uow, const web::contract::GamePlayersQuery& query) {
            web::db::GamePlayerRepository players(uow);
            web::db::WhitelistedPlayerRepository whitelist(uow);
            web::db::BannedPlayerRepository bans(uow);
            web::db::UserRepository users(uow);
            // Holds references only, so the repositories above must live until the handler
            // returns.
            const ListServices list{players, whitelist, bans, users, *s->relay};
            return HandleGetPlayers(list, query, *s->clock);
          }),
      MakeRoute<UserGuidRoute, Ban>(
          "POST", "/game-players/{userGuid:guid}/ban",
          [s](Request& request, Uow& uow, const UserGuidRoute& route, const Ban& body) {
            // Both repositories share `uow`, the same object the handler commits, so that commit
            // covers the ban row.
            web::db::GamePlayerRepository players(uow);
            web::db::BannedPlayerRepository bans(uow);
            return HandleBan(route.userGuid, body, request.user, players, bans, uow, *s->relay,
                             *s->tickets);
          },
          "BanPlayerRequest?")
          .InTransaction(),
      MakeRoute<UserGuidRoute>("DELETE", "/game-players/{userGuid:guid}/ban",
                               [](Request&, Uow& uow, const UserGuidRoute& route) {
                                 web::db::BannedPlayerRepository bans(uow);
                                 return HandleUnban(route.userGuid, bans);
                               })
          .InTransaction(),
      MakeRoute<UserGuidRoute>("POST", "/game-players/{userGuid:guid}/kick",
                               [s](Request& request, Uow& uow, const UserGuidRoute& route) {
                                 // This handler only reads from the database, so its route asks
                                 // for no transaction, unlike the routes that write.
                                 web::db::GamePlayerRepository players(uow);
                                 return HandleKick(route.userGuid, request.user, players, *s->relay,
                                                   *s->tickets);
                               }),
      MakeRoute<UserGuidRoute, Whitelist>(
          "POST", "/game-players/{userGuid:guid}/whitelist",
          [](Request& request, Uow& uow, const UserGuidRoute& route, const Whitelist& body) {
            web::db::GamePlayerRepository players(uow);
            web::db::WhitelistedPlayerRepository whitelist(uow);
            return HandleWhitelist(route.userGuid, body, request.user, players, whitelist);
          },
          "WhitelistPlayerRequest?")
          .InTransaction(),
      MakeRoute<UserGuidRoute>("DELETE", "/game-players/{userGuid:guid}/whitelist",
                               [s](Request&, Uow& uow, const UserGuidRoute& route) {
                                 web::db::WhitelistedPlayerRepository whitelist(uow);
                                 return HandleUnwhitelist(route.userGuid, whitelist, uow,
                                                          *s->tickets);
                               })
          .InTransaction(),
  };
  // Applied in one loop so that a route added to the list above cannot miss the permission check.
  for (auto& route : routes) route.Policy(host::Permission::PlayersManage).Waits();
  return routes;
}

}  // namespace web::service::GamePlayersEndpoints
