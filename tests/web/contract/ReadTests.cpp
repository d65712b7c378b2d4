/*
 * Checks what Read makes of JSON for requests, identity provider answers, mod manifests,
 * enumerations and log entries. Most accepting cases go through MustRead, which hands back the
 * value, and most refusing ones through MustFail; a bare null body is read directly and asked for
 * IsNull. Settings::WebApi and Settings::Context each have their own cases, and both match member
 * names in any letter case. The round trip feeds the output of Write back in, so the two must
 * agree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/contract/Contract.h"

namespace web::contract {
namespace {

using namespace std::chrono;

template <class T>
T MustRead(std::string_view json, Settings settings) {
  auto r = Read<T>(json, settings);
  // EXPECT rather than ASSERT, because gtest's fatal checks work only in functions that return
  // void. A failed read therefore goes on to value_or, which gives a default T instead of touching
  // an empty optional.
  EXPECT_TRUE(r.Ok()) << json << ": " << (r.failure ? r.failure->ToString() : "");
  EXPECT_TRUE(r.value.has_value()) << json;
  return r.value.value_or(T{});
}

template <class T>
void MustFail(std::string_view json, Settings settings) {
  const auto r = Read<T>(json, settings);
  EXPECT_FALSE(r.Ok()) << json;
  EXPECT_FALSE(r.value.has_value()) << json;
}

TEST(ReadRequests, BanAndWhitelistBodies) {
  EXPECT_EQ(MustRead<BanPlayerRequest>("{}", Settings::WebApi), BanPlayerRequest{});
  // Reason and expiresAt differ in the case of their first letter, yet both reach their members.
  // The Z at the end of the date sets the kind to Utc.
  const auto ban = MustRead<BanPlayerRequest>(
      R"({"Reason":"griefing","expiresAt":"2030-01-02T03:04:05Z"})", Settings::WebApi);
  EXPECT_EQ(ban.Reason, "griefing");
  ASSERT_TRUE(ban.ExpiresAt);
  EXPECT_EQ(ban.ExpiresAt->kind, platform::json::DateTimeKind::Utc);
  EXPECT_EQ(ban.ExpiresAt->value, platform::json::CalendarTime{sys_days{year{2030} / 1 / 2} +
                                                               hours{3} + minutes{4} + seconds{5}});
  EXPECT_EQ(MustRead<BanPlayerRequest>(R"({"reason":"x"})", Settings::WebApi).Reason, "x");
  // Null is the same as leaving the date out, while a number or free text below fails the whole
  // body instead of dropping the date.
  EXPECT_FALSE(MustRead<BanPlayerRequest>(R"({"expiresAt":null})", Settings::WebApi).ExpiresAt);
  MustFail<BanPlayerRequest>(R"({"expiresAt":1735689600})", Settings::WebApi);
  MustFail<BanPlayerRequest>(R"({"expiresAt":"next week"})", Settings::WebApi);
  MustFail<BanPlayerRequest>("[]", Settings::WebApi);
  EXPECT_TRUE(Read<BanPlayerRequest>("null", Settings::WebApi).IsNull());
  EXPECT_EQ(
      MustRead<WhitelistPlayerRequest>(R"({"notes":"friend","other":[1,2]})", Settings::WebApi)
          .Notes,
      "friend");
}

TEST(ReadRequests, SettingsBody) {
  const auto ok = MustRead<UpdateSettingRequest>(R"({"key":"whitelist.enforced","value":"true"})",
                                                 Settings::WebApi);
  EXPECT_EQ(ok.Key, "whitelist.enforced");
  EXPECT_EQ(ok.Value, "true");
  // No conversion takes place: the boolean true is refused where the text "true" is accepted.
  MustFail<UpdateSettingRequest>(R"({"key":"whitelist.enforced","value":true})", Settings::WebApi);
  // A missing value reads as absent, so code that handles the request has to check Value before
  // using it.
  const auto noValue =
      MustRead<UpdateSettingRequest>(R"({"key":"whitelist.enforced"})", Settings::WebApi);
  EXPECT_FALSE(noValue.Value);
}

TEST(ReadRequests, PinBody) {
  EXPECT_EQ(MustRead<VerifyPinRequest>(R"({"pin":"123456"})", Settings::WebApi).Pin, "123456");
  EXPECT_EQ(MustRead<VerifyPinRequest>(R"({"PIN":"123456"})", Settings::WebApi).Pin, "123456");
  EXPECT_FALSE(MustRead<VerifyPinRequest>("{}", Settings::WebApi).Pin);
  MustFail<VerifyPinRequest>(R"({"pin":123456})", Settings::WebApi);
}

TEST(ReadRequests, PermissionAndSuperuserBodies) {
  // An empty list and no list are different results: [] gives a list with no entries, while a
  // missing member or null gives no list at all. Code that replaced one with the other would lose
  // that difference.
  const auto empty = MustRead<UpdatePermissionsRequest>(R"({"permissions":[]})", Settings::WebApi);
  ASSERT_TRUE(empty.Permissions);
  EXPECT_TRUE(empty.Permissions->empty());
  EXPECT_FALSE(MustRead<UpdatePermissionsRequest>("{}", Settings::WebApi).Permissions);
  EXPECT_FALSE(
      MustRead<UpdatePermissionsRequest>(R"({"permissions":null})", Settings::WebApi).Permissions);
  const auto two = MustRead<UpdatePermissionsRequest>(
      R"({"permissions":["players.manage","settings.manage"]})", Settings::WebApi);
  EXPECT_EQ(two.Permissions, (std::vector<std::string>{"players.manage", "settings.manage"}));
  MustFail<UpdatePermissionsRequest>(R"({"permissions":"players.manage"})", Settings::WebApi);

  // IsSuperuser has no absent state, so a missing member reads as false. Null is refused here,
  // although Permissions takes it.
  EXPECT_FALSE(MustRead<UpdateSuperuserRequest>("{}", Settings::WebApi).IsSuperuser);
  EXPECT_TRUE(
      MustRead<UpdateSuperuserRequest>(R"({"isSuperuser":true})", Settings::WebApi).IsSuperuser);
  MustFail<UpdateSuperuserRequest>(R"({"isSuperuser":"true"})", Settings::WebApi);
  MustFail<UpdateSuperuserRequest>(R"({"isSuperuser":null})", Settings::WebApi);
}

TEST(ReadAuthority, IdTokenClaims) {
  const auto claims = MustRead<IdTokenClaims>(
      R"({"iss":"https://sso","Sub":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Rae",)"
      R"("picture":"https://p","aud":["a","b"],"exp":1700000000})",
      Settings::Context);
  EXPECT_EQ(claims.Sub, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(claims.Name, "Rae");
  EXPECT_EQ(claims.Picture, "https://p");
}

TEST(ReadAuthority, TokenAnswer) {
  const auto ok = MustRead<OidcTokenResponse>(
      R"({"access_token":"a","id_token":"h.p.s","token_type":"Bearer","expires_in":3600,)"
      R"("scope":"openid"})",
      Settings::Context);
  EXPECT_EQ(ok.AccessToken, "a");
  EXPECT_EQ(ok.IdToken, "h.p.s");
  EXPECT_EQ(ok.TokenType, "Bearer");
  EXPECT_EQ(ok.ExpiresIn, 3600);
  EXPECT_FALSE(ok.Error);

  // A refusal by the authority is still a successful read: Ok only says that the JSON fitted. The
  // caller learns of the refusal from Error, with the tokens left absent.
  const auto refused = MustRead<OidcTokenResponse>(
      R"({"error":"invalid_grant","error_description":"code expired"})", Settings::Context);
  EXPECT_FALSE(refused.AccessToken);
  EXPECT_FALSE(refused.IdToken);
  EXPECT_FALSE(refused.TokenType);
  EXPECT_FALSE(refused.ExpiresIn);
  EXPECT_EQ(refused.Error, "invalid_grant");
  EXPECT_EQ(refused.ErrorDescription, "code expired");

  // The valid access_token doesn't save the body, since one member of the wrong type fails the
  // whole read.
  MustFail<OidcTokenResponse>(R"({"access_token":"a","expires_in":"3600"})", Settings::Context);
  // The declared names are not the JSON names of these members.
  EXPECT_FALSE(
      MustRead<OidcTokenResponse>(R"({"AccessToken":"a"})", Settings::Context).AccessToken);
}

TEST(ReadManifest, AnyLetterCaseAndByteOrderMark) {
  const std::string declared =
      R"({"UniqueId":"m.one","Name":"One","Version":"1.0","Author":"A","Link":"https://l",)"
      R"("Description":"d","Dependencies":[{"UniqueId":"m.base","MinimumVersion":"2.0"}]})";
  // The case change hits the whole document, values included. It stays valid JSON because the text
  // holds no escapes and no true, false or null, which JSON knows only in lower case.
  std::string lower = declared;
  std::string upper = declared;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto a = MustRead<ModManifest>(declared, Settings::Context);
  EXPECT_EQ(a.UniqueId, "m.one");
  ASSERT_TRUE(a.Dependencies);
  ASSERT_EQ(a.Dependencies->size(), 1u);
  EXPECT_EQ((*a.Dependencies)[0].MinimumVersion, "2.0");
  const auto b = MustRead<ModManifest>(lower, Settings::Context);
  EXPECT_EQ(b.UniqueId, "m.one");
  // The dependency's values have no capitals, so lower-casing leaves them equal to the declared
  // ones. The upper copy changes its values, which is why M.ONE is expected below.
  EXPECT_EQ(b.Dependencies, a.Dependencies);
  const auto c = MustRead<ModManifest>(upper, Settings::Context);
  EXPECT_EQ(c.UniqueId, "M.ONE");
  ASSERT_TRUE(c.Dependencies);
  EXPECT_EQ(c.Dependencies->size(), 1u);

  const auto bom = MustRead<ModManifest>("\xEF\xBB\xBF" + declared, Settings::Context);
  EXPECT_EQ(bom, a);
}

TEST(ReadManifest, MissingMembersStayAbsent) {
  // The member named like a comment is an ordinary unknown member, because the slashes stand
  // inside a string. Real comments and trailing commas are refused below.
  const auto m = MustRead<ModManifest>(R"({"Name":"N","// comment?":1})", Settings::Context);
  EXPECT_FALSE(m.UniqueId);
  EXPECT_FALSE(m.Link);
  // Dependencies starts as an empty list, so a manifest without the member yields no entries,
  // unlike the text members, which stay absent.
  ASSERT_TRUE(m.Dependencies);
  EXPECT_TRUE(m.Dependencies->empty());
  EXPECT_TRUE(Read<ModManifest>("null", Settings::Context).IsNull());
  MustFail<ModManifest>(R"({"Name":"N",})", Settings::Context);
  MustFail<ModManifest>("{\"Name\":\"N\" /* c */}", Settings::Context);
  MustFail<ModManifest>(R"({"Dependencies":[{"UniqueId":1}]})", Settings::Context);
}

TEST(ReadEnumerations, NamesNumbersAndDecimalTexts) {
  using FileType = SaveEndpoints::FileType;
  // An enumeration reads from its name in any letter case, from a JSON number, or from a number in
  // quotes: "1" gives Ascending.
  EXPECT_EQ(MustRead<GamePlayerSort>(R"("LastJoinedAt")", Settings::WebApi),
            GamePlayerSort::LastJoinedAt);
  EXPECT_EQ(MustRead<GamePlayerSort>(R"("nickname")", Settings::WebApi), GamePlayerSort::Nickname);
  EXPECT_EQ(MustRead<GamePlayerSort>("2", Settings::WebApi), GamePlayerSort::JoinCount);
  EXPECT_EQ(MustRead<SortDirection>(R"("1")", Settings::WebApi), SortDirection::Ascending);
  EXPECT_EQ(MustRead<FileType>(R"("worldsave")", Settings::WebApi), FileType::WorldSave);
  // Numbers aren't checked against the declared members. FileType has two, yet 7 reads as a value
  // with no name, so code that switches on it needs a branch for that.
  EXPECT_EQ(MustRead<FileType>("7", Settings::WebApi), static_cast<FileType>(7));
  EXPECT_EQ(MustRead<PlayerAccessDenialReason>(R"("WRONGPASSWORD")", Settings::Context),
            PlayerAccessDenialReason::WrongPassword);
  MustFail<PlayerAccessDenialReason>(R"("Kicked")", Settings::Context);
  MustFail<PlayerAccessDenialReason>("true", Settings::Context);
  // 2147483648 is one more than a 32-bit signed integer can hold.
  MustFail<GamePlayerSort>("2147483648", Settings::WebApi);

  const auto reason =
      MustRead<GameConnectForbiddenResponse>(R"({"Reason":"Banned"})", Settings::Context);
  EXPECT_EQ(reason.reason, PlayerAccessDenialReason::Banned);
}

TEST(ReadEnumerations, MembersForBinders) {
  const auto members = EnumMembers<GamePlayerSort>();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[3].name, "Nickname");
  EXPECT_EQ(members[3].value, 3);
  const auto types = EnumMembers<SaveEndpoints::FileType>();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].name, "PlayerSave");
  EXPECT_EQ(EnumMembers<SortDirection>()[0].name, "Descending");
  EXPECT_EQ(EnumMembers<PlayerAccessDenialReason>().size(), 5u);
}

TEST(ReadRoundTrip, WrittenRecordsReadBack) {
  GamePlayerResponse p;
  p.Id = 1;
  p.UserGuid = "u";
  p.Nickname = "n";
  p.FirstSeenAt = DateTime::MinValue();
  p.LastJoinedAt = DateTime::FromUtc(system_clock::time_point{sys_days{year{2024} / 2 / 29}});
  GamePlayersPagedResponse page{{p}, 1, 0, 0, 0};
  EXPECT_EQ(MustRead<GamePlayersPagedResponse>(Write(page, Settings::WebApi), Settings::WebApi),
            page);
  const Error e(ErrorCodes::UsersRequiresSuperuser);
  // Context writes the member as Code and WebApi would write code; reading across the two works
  // because letter case is ignored.
  EXPECT_EQ(MustRead<Error>(Write(e, Settings::Context), Settings::WebApi), e);
  const auto ticket = platform::io::Guid::NewGuid();
  EXPECT_EQ(MustRead<GameConnectResponse>(Write(GameConnectResponse{ticket}, Settings::WebApi),
                                          Settings::WebApi)
                .Ticket,
            ticket);
  // A GUID of 32 digits without hyphens is refused, although Write's hyphenated form reads back.
  MustFail<GameConnectResponse>(R"({"ticket":"6f9619ff8b86d011b42d00cf4fc964ff"})",
                                Settings::WebApi);

  relay::LogEntry entry;
  // The 1500 microseconds give a fraction finer than a millisecond, and -150 minutes is an offset
  // of -02:30. The entry is written in local time as 21:30 on the day before, so reading must take
  // the offset off again to reach the same Timestamp.
  entry.Timestamp = system_clock::time_point{sys_days{year{2026} / 1 / 1}} + microseconds{1500};
  entry.UtcOffsetMinutes = -150;
  entry.Level = "WRN";
  entry.Message = "m";
  entry.SourceContext = "GameEndpoints";
  const auto back = MustRead<relay::LogEntry>(Write(entry, Settings::Context), Settings::Context);
  EXPECT_EQ(back.Timestamp, entry.Timestamp);
  EXPECT_EQ(back.UtcOffsetMinutes, -150);
  EXPECT_EQ(back.Level, "WRN");
  EXPECT_FALSE(back.Exception);
  EXPECT_EQ(back.SourceContext, "GameEndpoints");
}

// A log entry dated outside the clock's years (1677-2262), or with no date at all (year 1),
// used to overflow the conversion to the clock's nanoseconds (undefined behaviour, a wrong
// date); it is refused now, and the edges of the range still read.
TEST(Read, LogEntryDateOutsideTheClockIsRefused) {
  for (const char* json :
       {R"({"Timestamp":"0001-01-01T00:00:00+00:00","Level":"INF","Message":"m"})",
        R"({"Timestamp":"9999-12-31T00:00:00+00:00","Level":"INF","Message":"m"})",
        R"({"Level":"INF","Message":"m"})"}) {
    const auto r = Read<relay::LogEntry>(json, Settings::Context);
    EXPECT_FALSE(r.Ok()) << json;
    EXPECT_FALSE(r.value) << json;
  }
  // 1700 lies 270 years before 1970, within the roughly 292 years that 64-bit nanoseconds reach.
  const auto early = MustRead<relay::LogEntry>(
      R"({"Timestamp":"1700-01-01T00:00:00+00:00","Level":"INF","Message":"m"})",
      Settings::Context);
  EXPECT_EQ(early.Timestamp, system_clock::time_point{sys_days{year{1700} / 1 / 1}});
}

}  // namespace
}  // namespace web::contract
