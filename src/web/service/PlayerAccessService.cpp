/*
 * Answers whether a player may join by running cheap and decisive checks one after another and
 * returning the first refusal with its reason. The password step decodes the Base64 header,
 * repairs its UTF-8 and compares it with the configured password; an empty optional from it means
 * "go on", not "allowed". The ban, whitelist and admin lookups share one text form of the player's
 * GUID. The settings decide at each call whether the whitelist counts.
 */
#include "web/service/PlayerAccessService.h"

#include <fmt/format.h>

#include <utility>

#include "platform/crypto/Base64.h"
#include "platform/crypto/ConstantTime.h"
#include "web/db/SettingKeys.h"

namespace web::service {

using web::contract::PlayerAccessDenialReason;

namespace {

// Clients may wrap the header value; blanks are not part of the Base64 text.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Decoded bytes read as UTF-8 with invalid sequences replaced by U+FFFD, then
// encoded again, so a password sent in another encoding never matches.
std::string NormalizeUtf8(const platform::crypto::Bytes& bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = bytes[i];
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms and those above 0xF4 exceed
    // U+10FFFF. They match no branch, as does a stray continuation byte; length stays 0 and one
    // replacement is written.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    }
    // Counts the bytes accepted so far, the lead included. On failure they share one replacement
    // and the offending byte is judged afresh: E2 82 41 fails with taken at 2, giving U+FFFD and
    // then "A".
    std::size_t taken = 1;
    bool ok = length != 0;
    for (; ok && taken < length; ++taken) {
      if (i + taken >= n || (bytes[i + taken] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (bytes[i + taken] & 0x3F);
      // Reject overlong, surrogate and out-of-range forms at the first byte that shows them.
      if (taken == 1) {
        const unsigned char b = bytes[i + 1];
        // A break here leaves taken at 1, so the second byte is looked at again: ED A0 80 becomes
        // three replacements.
        if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b > 0x9F) || (c == 0xF0 && b < 0x90) ||
            (c == 0xF4 && b > 0x8F)) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out.append(kReplacement);
      // At least one byte is passed in each round, so the loop ends on any input.
      i += std::max<std::size_t>(taken, 1);
    }
  }
  return out;
}

}  // namespace

std::string_view ReasonName(PlayerAccessDenialReason reason) {
  switch (reason) {
    case PlayerAccessDenialReason::NotWhitelisted:
      return "NotWhitelisted";
    case PlayerAccessDenialReason::Banned:
      return "Banned";
    case PlayerAccessDenialReason::ServerFull:
      return "ServerFull";
    case PlayerAccessDenialReason::PasswordRequired:
      return "PasswordRequired";
    case PlayerAccessDenialReason::WrongPassword:
      return "WrongPassword";
  }
  // Reached for a value outside the named reasons; the result is an empty view.
  return {};
}

std::string PlayerAccessResult::ToString() const {
  // Doubled braces print as single ones. An allowed result has no reason, so nothing follows the
  // last equals sign.
  return fmt::format("PlayerAccessResult {{ IsAllowed = {}, DenialReason = {} }}",
                     IsAllowed ? "True" : "False",
                     DenialReason ? ReasonName(*DenialReason) : std::string_view{});
}

// The four repositories are held by reference and must outlive this object; the callback and
// options are its own copies.
PlayerAccessService::PlayerAccessService(web::db::IBannedPlayerRepository& bans,
                                         web::db::IWhitelistedPlayerRepository& whitelist,
                                         web::db::IUserRepository& users,
                                         web::db::ISettingsRepository& settings,
                                         ConnectedPlayerCount connectedPlayers,
                                         relay::ServerOptions serverOptions,
                                         relay::ServerListOptions serverListOptions)
    : bans_(bans),
      whitelist_(whitelist),
      users_(users),
      settings_(settings),
      connectedPlayers_(std::move(connectedPlayers)),
      serverOptions_(std::move(serverOptions)),
      serverListOptions_(std::move(serverListOptions)) {}

PlayerAccessResult PlayerAccessService::CheckAsync(const platform::io::Guid& userGuid,
                                                   const std::optional<std::string>& password,
                                                   std::stop_token /*cancel*/) {
  // The count is asked for when the listing is enabled and not otherwise. With MaxPlayers 16, the
  // 16th player gets in and the next is refused. An exception from the callback goes through to
  // the caller.
  if (serverListOptions_.Enabled && connectedPlayers_() >= serverListOptions_.MaxPlayers) {
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::ServerFull);
  }
  const std::string guidText = userGuid.ToString();
  if (bans_.IsBannedAsync(guidText))
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::Banned);
  if (auto refusal = CheckPassword(password)) return *refusal;
  if (!web::db::GetAsync(settings_, web::db::SettingKeys::WhitelistEnforced())) {
    return PlayerAccessResult::Allowed();
  }
  if (whitelist_.IsWhitelistedAsync(guidText)) return PlayerAccessResult::Allowed();
  // Asked after the whitelist has missed, so listed players cost no user lookup. Admin rights
  // replace the whitelist entry alone: capacity, ban and password have been checked by now.
  if (IsAdminAsync(guidText)) {
    logger_.Warning(
        "Whitelist bypass: player [{Guid}] is not on the whitelist but was allowed in as an "
        "admin/superuser",
        guidText);
    return PlayerAccessResult::Allowed();
  }
  return PlayerAccessResult::Deny(PlayerAccessDenialReason::NotWhitelisted);
}

std::optional<PlayerAccessResult> PlayerAccessService::CheckPassword(
    const std::optional<std::string>& header) const {
  // Without a configured password the header is ignored, whatever it holds.
  if (!serverOptions_.Password || serverOptions_.Password->empty()) return std::nullopt;
  if (!header || header->empty()) {
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::PasswordRequired);
  }
  // "c2Vj cmV0" loses its blank and decodes to "secret". Text that is not Base64 counts as a wrong
  // password, not a missing one.
  const auto decoded = platform::crypto::Base64Decode(WithoutBlanks(*header));
  if (!decoded) return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  const std::string sent = NormalizeUtf8(*decoded);
  // The comparison takes no shortcut at the first difference, so its duration does not tell how
  // much of a guess was right.
  if (!platform::crypto::ConstantTimeEquals(platform::crypto::AsBytes(sent),
                                            platform::crypto::AsBytes(*serverOptions_.Password))) {
    return PlayerAccessResult::Deny(PlayerAccessDenialReason::WrongPassword);
  }
  return std::nullopt;
}

bool PlayerAccessService::IsAdminAsync(const std::string& guidText) {
  // The query takes a set of ids and returns those that are admins; with one id asked, finding it
  // in the answer is the result.
  const auto admins = users_.GetAdminSubjectIdsAsync({guidText});
  return admins.contains(guidText);
}

}  // namespace web::service
