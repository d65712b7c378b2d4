/*
 * Feeds malformed, oversized and out-of-range JSON to Read under the WebApi settings and checks
 * that the outcome is a described failure, not a value. Refused bodies go through one helper, each
 * with a label that names the case if a check breaks. Two further tests hold the other side:
 * bodies that look odd but are valid, with repeated or unknown members, must still read.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/contract/Contract.h"

namespace web::contract {
namespace {

// Every hostile body must come back as a failure with a reason: never a
// crash, never a value.
template <class T>
void ExpectFailure(const std::string& body, const char* what) {
  const auto r = Read<T>(body, Settings::WebApi);
  // The assertion guards the reads of r.failure below, which would be empty after a success. It
  // leaves only this helper, so the caller goes on with its remaining bodies.
  ASSERT_FALSE(r.Ok()) << what;
  EXPECT_FALSE(r.value.has_value()) << what;
  EXPECT_FALSE(r.failure->reason.empty()) << what;
  EXPECT_FALSE(r.failure->path.empty()) << what;
}

TEST(HostileInput, EachGivesABindingFailure) {
  const std::string deepObject = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "{\"notes\":";
    return s + "1" + std::string(10000, '}');
  }();
  ExpectFailure<WhitelistPlayerRequest>(deepObject, "deep nesting of objects");
  // With the outer object, 71 levels are open at once.
  ExpectFailure<UpdatePermissionsRequest>(
      "{\"permissions\":" + std::string(70, '[') + std::string(70, ']') + "}",
      "nesting past the depth limit");
  ExpectFailure<UpdatePermissionsRequest>("{\"permissions\":[[\"a\"]]}", "array in a string list");
  ExpectFailure<PlayersOnlineResponse>("{\"count\":1" + std::string(400, '0') + "}",
                                       "huge integer");
  ExpectFailure<PlayersOnlineResponse>(R"({"count":1e999})", "huge exponent");
  ExpectFailure<PlayersOnlineResponse>(R"({"count":-0.0})", "negative zero fraction");
  ExpectFailure<PlayersOnlineResponse>(R"({"count":"5"})", "number as a string");
  ExpectFailure<VerifyPinRequest>(R"({"pin":123456})", "string as a number");
  ExpectFailure<VerifyPinRequest>("{\"pin\":\"\xC3\x28\"}", "invalid UTF-8");
  // The bytes encode 0x110000, one past the last code point.
  ExpectFailure<VerifyPinRequest>("{\"pin\":\"\xF4\x90\x80\x80\"}", "code point past U+10FFFF");
  ExpectFailure<VerifyPinRequest>(R"({"pin":"\uD800"})", "lone leading surrogate");
  ExpectFailure<VerifyPinRequest>(R"({"pin":"\uDFFF\uD800"})", "reversed surrogates");
  ExpectFailure<VerifyPinRequest>("{\"pin\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}",
                                  "multi-megabyte string");
  ExpectFailure<VerifyPinRequest>("{\"pin\":\"1\"", "truncated body");
  // The explicit length of 12 keeps the NUL, which a plain C string would drop: the JSON itself is
  // 11 bytes.
  ExpectFailure<VerifyPinRequest>(std::string("{\"pin\":\"1\"}\0", 12), "NUL after the body");
  ExpectFailure<VerifyPinRequest>("   ", "only white space");
  ExpectFailure<BanPlayerRequest>(R"({"expiresAt":"2024-01-01T00:00:00+99:00"})",
                                  "offset out of range");
  ExpectFailure<BanPlayerRequest>(R"({"expiresAt":"99999-01-01"})", "year out of range");
}

TEST(HostileInput, DuplicateKeysKeepTheLastValue) {
  std::string body = "{";
  for (int i = 0; i < 1000; ++i) body += "\"pin\":\"" + std::to_string(i) + "\",";
  // Member names match in any letter case, so this is the 1001st value for the same member and
  // wins over 999.
  body += "\"PIN\":\"last\"}";
  const auto r = Read<VerifyPinRequest>(body, Settings::WebApi);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.value->Pin, "last");
}

TEST(HostileInput, ManyUnknownMembersAreSkipped) {
  std::string body = "{";
  for (int i = 0; i < 20000; ++i) body += "\"k" + std::to_string(i) + "\":[{\"a\":[1,2,{}]}],";
  body += "\"isSuperuser\":true}";
  const auto r = Read<UpdateSuperuserRequest>(body, Settings::WebApi);
  ASSERT_TRUE(r.Ok()) << r.failure->ToString();
  EXPECT_TRUE(r.value->IsSuperuser);
}

}  // namespace
}  // namespace web::contract
