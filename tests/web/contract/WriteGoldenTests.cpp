/*
 * Pins the exact text that Write produces for the records built here: member names and order,
 * nulls, number, date and GUID forms, and escaping. The output is compared as a whole string, so a
 * new, renamed or moved member breaks a test here. Settings::WebApi starts member names with a
 * small letter, while Settings::Context keeps them as declared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "web/contract/Contract.h"

namespace web::contract {
namespace {

using namespace std::chrono;
using platform::json::CalendarTime;
using platform::json::Ticks;

// A tick is 100 nanoseconds, so 1230000 ticks are 0.123 seconds. The kind matters for the output:
// an unspecified date is written with no Z and no offset.
DateTime Unspecified(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ticks = 0) {
  return DateTime::Unspecified(CalendarTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} +
                               seconds{s} + Ticks{ticks});
}

// Nickname and AvatarUrl stay unset and IsWhitelisted and IsAdmin keep their defaults, so the
// expected text shows null and false for them.
GamePlayerResponse SamplePlayer() {
  GamePlayerResponse p;
  p.Id = 42;
  p.UserGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.FirstSeenAt = Unspecified(2024, 5, 1, 10, 0, 0);
  p.LastJoinedAt = Unspecified(2024, 5, 2, 11, 30, 15, 1230000);
  p.JoinCount = 3;
  p.IsOnline = true;
  p.IsBanned = true;
  return p;
}

TEST(WriteGolden, AdminRecords) {
  EXPECT_EQ(Write(AdminSettingsResponse{false}, Settings::WebApi),
            R"({"whitelistEnforced":false})");
  EXPECT_EQ(Write(PlayersOnlineResponse{7}, Settings::WebApi), R"({"count":7})");
  EXPECT_EQ(Write(ServerStatusResponse{86400, "relay-host"}, Settings::WebApi),
            R"({"uptimeSeconds":86400,"serverName":"relay-host"})");
  // Absent text is written as null, not left out. The seconds carry a fraction only when there is
  // one, without trailing zeros: .123, not .1230000.
  EXPECT_EQ(Write(SamplePlayer(), Settings::WebApi),
            R"({"id":42,"userGuid":"0f8fad5b-d9cb-469f-a165-70867728950e","nickname":null,)"
            R"("avatarUrl":null,"firstSeenAt":"2024-05-01T10:00:00",)"
            R"("lastJoinedAt":"2024-05-02T11:30:15.123","joinCount":3,"isOnline":true,)"
            R"("isWhitelisted":false,"isBanned":true,"isAdmin":false})");
}

TEST(WriteGolden, PagedPlayersKeepCountsWithEmptyItems) {
  // The counts are written as given, not worked out from items: a total of 10 stands beside an
  // empty list.
  GamePlayersPagedResponse empty{{}, 10, 2, 3, 1};
  EXPECT_EQ(Write(empty, Settings::WebApi),
            R"({"items":[],"totalCount":10,"onlineCount":2,"whitelistedCount":3,"bannedCount":1})");
  GamePlayerResponse named = SamplePlayer();
  named.Nickname = "Rae <3";
  named.AvatarUrl = "https://cdn.example/a.png?x=1&y=2";
  GamePlayersPagedResponse page{{named}, 1, 1, 0, 1};
  EXPECT_EQ(
      Write(page, Settings::WebApi),
      R"({"items":[{"id":42,"userGuid":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("nickname":"Rae \u003C3","avatarUrl":"https://cdn.example/a.png?x=1\u0026y=2",)"
      R"("firstSeenAt":"2024-05-01T10:00:00","lastJoinedAt":"2024-05-02T11:30:15.123",)"
      R"("joinCount":3,"isOnline":true,"isWhitelisted":false,"isBanned":true,"isAdmin":false}],)"
      R"("totalCount":1,"onlineCount":1,"whitelistedCount":0,"bannedCount":1})");
}

TEST(WriteGolden, UserRecords) {
  AuthMeResponse me{
      {1, "sub-1", "Admin", std::nullopt, true, true, {"users.manage", "terminal.access"}}};
  EXPECT_EQ(Write(me, Settings::WebApi),
            R"({"id":1,"subjectId":"sub-1","username":"Admin","avatarUrl":null,"isActive":true,)"
            R"("isSuperuser":true,"permissions":["users.manage","terminal.access"]})");

  // 9999999 ticks is one short of a full second and needs all seven digits. The minimum date is
  // written out like any other, so a reader sees year 1, not null, and the empty name stays an
  // empty string.
  UserResponse placeholder{
      {5, "0f8fad5b-d9cb-469f-a165-70867728950e", "", "https://a/b.png", false, false, {}},
      {Unspecified(2025, 1, 31, 23, 59, 59, 9999999), DateTime::MinValue()}};
  const std::string one =
      R"({"id":5,"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"",)"
      R"("avatarUrl":"https://a/b.png","isActive":false,"isSuperuser":false,"permissions":[],)"
      R"("createdAt":"2025-01-31T23:59:59.9999999","lastLoginAt":"0001-01-01T00:00:00"})";
  EXPECT_EQ(Write(placeholder, Settings::WebApi), one);
  EXPECT_EQ(Write(std::vector<UserResponse>{placeholder}, Settings::WebApi), "[" + one + "]");
  EXPECT_EQ(Write(std::vector<UserResponse>{}, Settings::WebApi), "[]");
  EXPECT_EQ(Write(SetupStatusResponse{true}, Settings::WebApi), R"({"initialized":true})");
}

TEST(WriteGolden, GameRecords) {
  const auto ticket = *platform::io::Guid::TryParse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  EXPECT_EQ(Write(GameConnectResponse{ticket}, Settings::WebApi),
            R"({"ticket":"6f9619ff-8b86-d011-b42d-00cf4fc964ff"})");
  // Context keeps declared names, and this member is itself declared as reason, so it starts with
  // a small letter here too.
  EXPECT_EQ(
      Write(GameConnectForbiddenResponse{PlayerAccessDenialReason::ServerFull}, Settings::Context),
      R"({"reason":"ServerFull"})");
  EXPECT_EQ(Write(GameConnectForbiddenResponse{std::nullopt}, Settings::Context),
            R"({"reason":null})");

  ModManifest manifest;
  manifest.UniqueId = "quorvin.example";
  manifest.Name = "Example";
  manifest.Version = "1.2.0";
  manifest.Author = "Someone";
  manifest.Dependencies = std::vector<ModManifest::ModDependency>{{"base.mod", "0.9"}};
  ModManifest bare;
  bare.UniqueId = "bare";
  // The expected text spells out the loader version, so a new kLoaderVersion needs a new text
  // here. The hash comes first and the manifest's members follow in the same object; the bare
  // manifest shows the defaults, null for text and [] for dependencies.
  ModInfo info{std::string(kLoaderVersion),
               {HashedManifest("d41d8cd98f00b204e9800998ecf8427e", manifest),
                HashedManifest("00000000000000000000000000000000", bare)}};
  EXPECT_EQ(
      Write(info, Settings::WebApi),
      R"({"loaderVersion":"0.7.513.1233","mods":[)"
      R"({"md5Hash":"d41d8cd98f00b204e9800998ecf8427e","uniqueId":"quorvin.example",)"
      R"("name":"Example","version":"1.2.0","author":"Someone","link":null,)"
      R"("description":null,"dependencies":[{"uniqueId":"base.mod","minimumVersion":"0.9"}]},)"
      R"({"md5Hash":"00000000000000000000000000000000","uniqueId":"bare","name":null,)"
      R"("version":null,"author":null,"link":null,"description":null,"dependencies":[]}]})");
}

TEST(WriteGolden, ErrorUnderBothSettings) {
  const Error notFound(ErrorCodes::PlayersNotFound);
  EXPECT_EQ(Write(notFound, Settings::WebApi), R"({"code":"Players.NotFound"})");
  EXPECT_EQ(Write(Error(ErrorCodes::SetupInvalidPin), Settings::Context),
            R"({"Code":"Setup.InvalidPin"})");
  EXPECT_EQ(Write(Error(ErrorCodes::RateLimitExceeded), Settings::Context),
            R"({"Code":"RateLimit.Exceeded"})");
  EXPECT_EQ(notFound.ToString(), "Error { Code = Players.NotFound }");
  // With an empty code the spaces on both sides remain, hence two before the brace.
  EXPECT_EQ(Error().ToString(), "Error { Code =  }");
  EXPECT_EQ(notFound, Error("Players.NotFound"));
  EXPECT_NE(notFound, Error("players.notfound"));
  EXPECT_EQ(kJsonContentType, "application/json; charset=utf-8");
}

TEST(WriteGolden, EnumerationsAreWrittenByName) {
  EXPECT_EQ(Write(GamePlayerSort::JoinCount, Settings::WebApi), R"("JoinCount")");
  EXPECT_EQ(Write(SortDirection::Descending, Settings::WebApi), R"("Descending")");
  EXPECT_EQ(Write(SaveEndpoints::FileType::PlayerSave, Settings::WebApi), R"("PlayerSave")");
  EXPECT_EQ(Write(PlayerAccessDenialReason::NotWhitelisted, Settings::Context),
            R"("NotWhitelisted")");
  EXPECT_EQ(Write(std::optional<PlayerAccessDenialReason>{}, Settings::Context), "null");
}

TEST(WriteGolden, LogEntryWithDeclaredNames) {
  relay::LogEntry entry;
  entry.Timestamp = system_clock::time_point{sys_days{year{2026} / 12 / 15} + hours{21} +
                                             minutes{47} + seconds{7}};
  entry.UtcOffsetMinutes = 0;
  entry.Level = "INF";
  entry.Message = "Player <b> & \"friend\" joined";
  EXPECT_EQ(Write(entry, Settings::Context),
            R"({"Timestamp":"2026-12-15T21:47:07+00:00","Level":"INF",)"
            R"("Message":"Player \u003Cb\u003E \u0026 \u0022friend\u0022 joined",)"
            R"("Exception":null,"SourceContext":null})");

  // The same entry is changed further, so these steps depend on the ones above. Timestamp is the
  // instant in UTC and the offset is added for output: 21:47:07.123 plus 60 minutes gives
  // 22:47:07.123+01:00.
  entry.Timestamp += milliseconds{123};
  entry.UtcOffsetMinutes = 60;
  entry.Level = "ERR";
  entry.Message = "Failed";
  entry.Exception = "System.Exception: boom\n   at X";
  entry.SourceContext = "RelayServer";
  EXPECT_EQ(Write(entry, Settings::Context),
            R"({"Timestamp":"2026-12-15T22:47:07.123+01:00","Level":"ERR","Message":"Failed",)"
            R"("Exception":"System.Exception: boom\n   at X","SourceContext":"RelayServer"})");
}

}  // namespace
}  // namespace web::contract
