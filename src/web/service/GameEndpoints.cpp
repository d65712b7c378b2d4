#include "web/service/GameEndpoints.h"

#include <functional>
#include <optional>
#include <string>

#include "platform/http/HttpLimits.h"
#include "platform/http/IntervalGate.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GroupCommitWriter.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/RateLimits.h"
#include "web/service/WebApiServices.h"

namespace web::service::GameEndpoints {

using web::contract::PlayerAccessDenialReason;

namespace {

// Checks of one connect that revocations may overtake before it answers busy.
constexpr int kMaxAccessChecks = 3;

std::string JoinedHeader(const platform::http::Request& request, std::string_view name) {
  std::string joined;
  for (auto value : request.headers.GetAll(name)) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(value);
  }
  return joined;
}

// The join's record is in force once written, and the connect does not wait for its disk
// sync: the connect is about the ticket, which lives in memory, so a sync that fails or stalls
// only means a crash of the machine may lose the record. Any player can cause this line, so it
// is capped.
void WarnJoinNotDurable(const web::db::CommitNotDurableError& e, const std::string& guidText) {
  static platform::http::IntervalGate gate{platform::http::kBusyLogInterval};
  if (const auto held = gate.Take()) {
    platform::logging::Logger{"GameEndpoints"}.Warning(
        e,
        "The join of player [{Guid}] is recorded but may not be on the disk; connecting anyway "
        "({Repeats} more since the last such line)",
        guidText, *held);
  }
}

void RecordJoin(const std::function<void()>& write, const std::string& guidText,
                web::db::IUnitOfWork* unitOfWork) {
  try {
    write();
  } catch (const web::db::CommitNotDurableError& e) {
    // A unit of work whose commits wait for the disk.
    WarnJoinNotDurable(e, guidText);
    return;
  }
  if (unitOfWork == nullptr) return;
  if (const auto durability = unitOfWork->TakeDurability()) {
    durability->Then([guidText](const web::db::CommitNotDurableError* failure) {
      if (failure != nullptr) WarnJoinNotDurable(*failure, guidText);
    });
  }
}

}  // namespace

platform::http::Response HandleConnect(platform::http::Request& context,
                                       web::db::IGamePlayerRepository& repo,
                                       IPlayerAccessService& access,
                                       relay::ConnectionTicketStore& ticketStore,
                                       web::db::IUnitOfWork* joins) {
  const platform::logging::Logger logger{"GameEndpoints"};
  const auto userGuid = host::GetUserGuid(context);
  if (!userGuid) return platform::http::Response::Status(401);
  const std::optional<std::string> nickname = host::GetUserName(context);
  const std::string playerName = nickname.value_or("<unknown>");
  std::optional<std::string> avatarUrl;
  if (const auto* picture = context.user.FindFirst("picture")) avatarUrl = picture->value;
  const std::string password = JoinedHeader(context, kServerPasswordHeader);
  const std::string guidText = userGuid->ToString();

  // The revocations are watched from before the checks, and the ticket issued only when no
  // revocation of this player came since: a ban or a whitelist removal commits before it
  // revokes, so a check that read the player's rows before that commit finds its issue refused
  // and checks again, and no ticket handed out before the ban's answer outlives it.
  bool joined = false;
  PlayerAccessResult result;
  for (int attempt = 0; attempt < kMaxAccessChecks; ++attempt) {
    const auto watch = ticketStore.WatchRevocations();
    result = access.CheckAsync(*userGuid, password, context.aborted);
    if (!result.IsAllowed) break;
    if (!joined) {
      RecordJoin([&] { repo.UpsertAsync(guidText, nickname, avatarUrl); }, guidText, joins);
      joined = true;
    }
    const auto ticket = ticketStore.IssueUnlessRevokedSince(*userGuid, watch);
    if (!ticket) continue;
    logger.Information("Connection ticket issued: player [{Guid}] ({PlayerName})", guidText,
                       playerName);
    return platform::http::Response::Json(
        200, web::contract::Write(web::contract::GameConnectResponse{ticket->Value()},
                                  web::contract::Settings::WebApi));
  }
  if (result.IsAllowed) {
    // Revocations kept overtaking the checks: the client asks again shortly. Only
    // administrators revoke, so this line has no remote cause.
    logger.Warning(
        "Connection ticket not issued: player [{Guid}] ({PlayerName}) was checked {Count} times "
        "while its tickets were revoked; answering 503",
        guidText, playerName, kMaxAccessChecks);
    auto response = platform::http::Response::Json(
        503, web::contract::Write(web::contract::Error(web::contract::ErrorCodes::ServerBusy),
                                  web::contract::Settings::Context));
    response.headers.Set("Retry-After", std::to_string(platform::http::kBusyRetryAfter.count()));
    return response;
  }
  switch (result.DenialReason.value_or(PlayerAccessDenialReason::NotWhitelisted)) {
    case PlayerAccessDenialReason::NotWhitelisted:
      RecordJoin([&] { repo.RegisterSeenAsync(guidText, nickname, avatarUrl); }, guidText, joins);
      logger.Warning(
          "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can "
          "whitelist them in the admin panel.",
          guidText, playerName);
      break;
    case PlayerAccessDenialReason::Banned:
      logger.Warning("Connection rejected: player [{Guid}] ({PlayerName}) is banned", guidText,
                     playerName);
      break;
    case PlayerAccessDenialReason::PasswordRequired:
      logger.Warning(
          "Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password",
          guidText, playerName);
      break;
    case PlayerAccessDenialReason::WrongPassword:
      logger.Warning(
          "Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password",
          guidText, playerName);
      break;
    case PlayerAccessDenialReason::ServerFull:
      break;
  }
  return platform::http::Response::Json(
      403, web::contract::Write(web::contract::GameConnectForbiddenResponse{result.DenialReason},
                                web::contract::Settings::Context));
}

std::vector<web::routing::Route> Routes(std::shared_ptr<const GameClientServices> services) {
  using Uow = web::db::IUnitOfWork;
  const auto& s = services;
  return {
      web::routing::MakeRoute("POST", "/connect",
                              [s](platform::http::Request& request, Uow& uow) {
                                web::db::BannedPlayerRepository bans(uow);
                                web::db::WhitelistedPlayerRepository whitelist(uow);
                                web::db::UserRepository users(uow);
                                web::db::SettingsRepository settings(uow);
                                web::db::GamePlayerRepository players(uow);
                                PlayerAccessService access(bans, whitelist, users, settings,
                                                           s->connectedPlayers, s->server,
                                                           s->listing);
                                return HandleConnect(request, players, access, *s->tickets, &uow);
                              })
          .RateLimit(host::kGameConnectPolicy)
          .Waits(),
  };
}

}  // namespace web::service::GameEndpoints
