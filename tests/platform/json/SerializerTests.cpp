/*
 * Checks typed JSON writing and reading on sample structs whose members are listed with
 * Boost.Describe. Write turns a value into text under a chosen naming, and Read returns a result
 * holding a value, a failure with path and reason, or neither when the document is null. Reading
 * is lenient about the case of names and about unknown members but strict about token kinds and
 * integer ranges. The tests check Ok before they touch the value or the failure, because only one
 * of them can be there.
 */
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Serializer.h"

namespace sample {

// Green and green differ only in case, which lets the tests tell an exact match from a
// case-insensitive one. The values 1 and 4 share no bits, so a combined text has a distinct
// result, 5.
enum class Color : std::int32_t { Red = 0, Green = 1, Blue = 4, green = 8 };
BOOST_DESCRIBE_ENUM(Color, Red, Green, Blue, green)

struct Inner {
  std::optional<std::string> UniqueId;
  std::int32_t Level = 0;
  // Lets the tests compare whole Inner values with EXPECT_EQ.
  friend bool operator==(const Inner&, const Inner&) = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (UniqueId, Level))

struct Record {
  std::int64_t Id = 0;
  std::int32_t Count = 0;
  std::uint16_t Small = 0;
  bool IsActive = false;
  std::string Name;
  std::optional<std::string> Nickname;
  std::optional<std::int32_t> Port;
  Color Shade = Color::Red;
  std::optional<Color> Maybe;
  std::vector<Inner> Items;
  // Keeps null and an empty list apart: an empty optional is written as null, whereas the plain
  // vector Items has no null state.
  std::optional<std::vector<std::string>> Tags;
  // Tells three cases apart: member absent, member null, and member given. An optional such as
  // Nickname ends up empty for both of the first two.
  platform::json::Tristate<std::string> Notes;
};
// Boost.Describe knows only the members listed here, so a new member has to be added to this list
// as well. The expected texts below follow this order.
BOOST_DESCRIBE_STRUCT(Record, (),
                      (Id, Count, Small, IsActive, Name, Nickname, Port, Shade, Maybe, Items, Tags,
                       Notes))

struct Base {
  std::optional<std::string> Name;
  std::vector<Inner> Dependencies{};
};
BOOST_DESCRIBE_STRUCT(Base, (), (Name, Dependencies))

struct Derived : Base {
  std::string Md5Hash;
};
BOOST_DESCRIBE_STRUCT(Derived, (Base), (Md5Hash))

struct Fixed {
  std::optional<std::string> AccessToken;
  std::optional<std::int32_t> ExpiresIn;
  std::optional<std::string> reason;
  // Names given here replace the naming rule for those members, in both directions and under both
  // namings. A member left out, such as reason, follows the ordinary rule.
  static constexpr platform::json::NameOverride JsonNames[] = {{"AccessToken", "access_token"},
                                                               {"ExpiresIn", "expires_in"}};
};
BOOST_DESCRIBE_STRUCT(Fixed, (), (AccessToken, ExpiresIn, reason))

}  // namespace sample

namespace platform::json {
namespace {

using sample::Color;
using sample::Record;

TEST(SerializerNames, CamelCaseRule) {
  EXPECT_EQ(ToCamelCase("WhitelistEnforced"), "whitelistEnforced");
  EXPECT_EQ(ToCamelCase("Md5Hash"), "md5Hash");
  EXPECT_EQ(ToCamelCase("Id"), "id");
  EXPECT_EQ(ToCamelCase("ID"), "id");
  // A leading run of capitals is lowered as a whole, except for its last letter when a lower-case
  // one follows: URLValue keeps the V, while ID becomes id.
  EXPECT_EQ(ToCamelCase("URLValue"), "urlValue");
  EXPECT_EQ(ToCamelCase("reason"), "reason");
  EXPECT_EQ(ToCamelCase(""), "");
}

TEST(SerializerWrite, EveryMemberInOrderUnderBothNamings) {
  Record r;
  // Too large for 32 bits, so a narrowing on the way out would show. The 65535 below is the
  // largest 16-bit value, which would turn negative if treated as signed.
  r.Id = 9000000000;
  r.Count = -3;
  r.Small = 65535;
  r.IsActive = true;
  r.Name = "n&m";
  r.Shade = Color::Blue;
  r.Items = {{"a", 2}};
  EXPECT_EQ(Write(r, Naming::CamelCase),
            R"({"id":9000000000,"count":-3,"small":65535,"isActive":true,"name":"n\u0026m",)"
            R"("nickname":null,"port":null,"shade":"Blue","maybe":null,)"
            R"("items":[{"uniqueId":"a","level":2}],"tags":null,"notes":null})");
  EXPECT_EQ(Write(r, Naming::Declared),
            R"({"Id":9000000000,"Count":-3,"Small":65535,"IsActive":true,"Name":"n\u0026m",)"
            R"("Nickname":null,"Port":null,"Shade":"Blue","Maybe":null,)"
            R"("Items":[{"UniqueId":"a","Level":2}],"Tags":null,"Notes":null})");
}

TEST(SerializerWrite, DerivedMembersComeBeforeBaseMembers) {
  sample::Derived d;
  d.Md5Hash = "00ff";
  d.Name = "Mod";
  EXPECT_EQ(Write(d, Naming::CamelCase), R"({"md5Hash":"00ff","name":"Mod","dependencies":[]})");
}

TEST(SerializerWrite, FixedNamesHoldUnderBothNamings) {
  sample::Fixed f;
  f.ExpiresIn = 5;
  EXPECT_EQ(Write(f, Naming::CamelCase), R"({"access_token":null,"expires_in":5,"reason":null})");
  EXPECT_EQ(Write(f, Naming::Declared), R"({"access_token":null,"expires_in":5,"reason":null})");
}

TEST(SerializerWrite, EnumerationWithoutMemberIsWrittenAsNumber) {
  EXPECT_EQ(Write(Color::Green, Naming::CamelCase), R"("Green")");
  // No member has the value 7, so the number itself is written, without quotes.
  EXPECT_EQ(Write(static_cast<Color>(7), Naming::CamelCase), "7");
}

TEST(SerializerWrite, IndentedLayout) {
  sample::Inner i{"x", 1};
  EXPECT_EQ(Write(i, Naming::Declared, Layout::Indented),
            "{\n  \"UniqueId\": \"x\",\n  \"Level\": 1\n}");
}

TEST(SerializerRead, NamesMatchWithoutRegardToCaseUnderBothNamings) {
  for (Naming n : {Naming::CamelCase, Naming::Declared}) {
    const auto r = Read<Record>(R"({"ID":1,"count":2,"ISACTIVE":true,"nAmE":"x"})", n);
    ASSERT_TRUE(r.Ok()) << r.failure->ToString();
    EXPECT_EQ(r.value->Id, 1);
    EXPECT_EQ(r.value->Count, 2);
    EXPECT_TRUE(r.value->IsActive);
    EXPECT_EQ(r.value->Name, "x");
  }
  // Once a fixed name exists, the C++ name no longer matches. AccessToken counts as an unknown
  // member here, so its later "no" does not replace "t".
  const auto f =
      Read<sample::Fixed>(R"({"ACCESS_TOKEN":"t","AccessToken":"no"})", Naming::Declared);
  ASSERT_TRUE(f.Ok());
  EXPECT_EQ(f.value->AccessToken, "t");
}

TEST(SerializerRead, AbsentNullAndUnknownMembers) {
  // The unknown member is skipped with everything nested in it. A null for the plain string Name
  // is accepted and leaves it empty, although a null for a plain integer is refused.
  const auto r = Read<Record>(
      R"({"extra":{"deep":[1,{"x":null}]},"nickname":null,"tags":null,"notes":null,"name":null})",
      Naming::CamelCase);
  ASSERT_TRUE(r.Ok()) << r.failure->ToString();
  EXPECT_EQ(r.value->Count, 0);
  EXPECT_FALSE(r.value->IsActive);
  EXPECT_FALSE(r.value->Nickname);
  EXPECT_FALSE(r.value->Tags);
  EXPECT_TRUE(r.value->Notes.IsNull());
  EXPECT_EQ(r.value->Name, "");

  const auto empty = Read<Record>("{}", Naming::CamelCase);
  ASSERT_TRUE(empty.Ok());
  // An empty document leaves Notes absent, not null as in the document above.
  EXPECT_TRUE(empty.value->Notes.IsAbsent());
  const auto given = Read<Record>(R"({"notes":"n","tags":[]})", Naming::CamelCase);
  ASSERT_TRUE(given.Ok());
  EXPECT_EQ(given.value->Notes.Value(), "n");
  ASSERT_TRUE(given.value->Tags);
  EXPECT_TRUE(given.value->Tags->empty());
}

TEST(SerializerRead, LaterDuplicateWinsWhateverItsCase) {
  // All three spellings match the same member and are applied in document order, so Count goes 1,
  // 2, 3 and keeps 3.
  const auto r =
      Read<Record>(R"({"count":1,"Count":2,"COUNT":3,"name":"a","name":"b"})", Naming::CamelCase);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.value->Count, 3);
  EXPECT_EQ(r.value->Name, "b");
}

TEST(SerializerRead, MembersKeepTheirInitialValuesWhenAbsent) {
  const auto d = Read<sample::Derived>(R"({"name":"m"})", Naming::Declared);
  ASSERT_TRUE(d.Ok());
  EXPECT_TRUE(d.value->Dependencies.empty());
  EXPECT_EQ(d.value->Name, "m");
  const auto full = Read<sample::Derived>(
      R"({"dependencies":[{"uniqueid":"x","level":1}],"md5hash":"h"})", Naming::Declared);
  ASSERT_TRUE(full.Ok());
  ASSERT_EQ(full.value->Dependencies.size(), 1u);
  EXPECT_EQ(full.value->Dependencies[0], (sample::Inner{"x", 1}));
  EXPECT_EQ(full.value->Md5Hash, "h");
}

TEST(SerializerRead, NullDocumentIsOkWithoutValue) {
  const auto r = Read<Record>(" null ", Naming::CamelCase);
  // Ok alone does not promise a value: a null document succeeds with none, so callers need IsNull
  // before they use it.
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(r.IsNull());
}

TEST(SerializerRead, ByteOrderMarkIsSkipped) {
  // Tokenize itself refuses a byte-order mark, so Read has to remove it first.
  const auto r = Read<sample::Inner>("\xEF\xBB\xBF{\"UniqueId\":\"u\"}", Naming::Declared);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.value->UniqueId, "u");
}

TEST(SerializerRead, EnumerationForms) {
  struct Case {
    const char* json;
    std::optional<Color> expected;
  };
  // Names in a comma list are combined bit by bit: 1 | 4 is 5. Numbers need no matching member, as
  // 99 shows, but must fit the 32-bit underlying type; 4294967296 is 2 to the power 32 and does
  // not. A decimal point is refused even when the value is whole.
  const Case cases[] = {
      {R"("Blue")", Color::Blue},
      {R"("blue")", Color::Blue},
      {R"("BLUE")", Color::Blue},
      {R"(" Blue ")", Color::Blue},
      {R"("green")", Color::green},  // the exactly matching name wins
      {R"("Green")", Color::Green},
      {R"("GREEN")", Color::Green},  // first case-insensitive match
      {R"("Green, Blue")", static_cast<Color>(5)},
      {R"("4")", Color::Blue},
      {R"(" -2 ")", static_cast<Color>(-2)},
      {R"("+1")", Color::Green},
      {"4", Color::Blue},
      {"99", static_cast<Color>(99)},
      {R"("Purple")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("Green,")", std::nullopt},
      {R"("1x")", std::nullopt},
      {R"("4294967296")", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is raw JSON with its own quotes, so the same digits can be tried as a string and
    // as a number.
    const std::string doc = std::string(R"({"shade":)") + c.json + "}";
    const auto r = Read<Record>(doc, Naming::CamelCase);
    if (c.expected) {
      ASSERT_TRUE(r.Ok()) << c.json << ": " << r.failure->ToString();
      EXPECT_EQ(r.value->Shade, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(r.Ok()) << c.json;
    }
  }
  const auto nullable = Read<Record>(R"({"maybe":null})", Naming::CamelCase);
  ASSERT_TRUE(nullable.Ok());
  EXPECT_FALSE(nullable.value->Maybe);
}

TEST(SerializerRead, StrictTokenKinds) {
  struct Case {
    const char* json;
    const char* path;
  };
  // Each numeric bound is missed by one, for example 2147483648 for a signed 32-bit member. Array
  // positions in a path count from zero. A wrong kind at the root and a document that cannot be
  // parsed are both reported at $.
  const Case cases[] = {
      {R"({"count":"5"})", "$.count"},
      {R"({"count":5.0})", "$.count"},
      {R"({"count":1e2})", "$.count"},
      {R"({"count":2147483648})", "$.count"},
      {R"({"count":-2147483649})", "$.count"},
      {R"({"count":null})", "$.count"},
      {R"({"count":true})", "$.count"},
      {R"({"small":-1})", "$.small"},
      {R"({"small":65536})", "$.small"},
      {R"({"id":9223372036854775808})", "$.id"},
      {R"({"id":123456789012345678901234567890})", "$.id"},
      {R"({"isActive":"true"})", "$.isActive"},
      {R"({"isActive":1})", "$.isActive"},
      {R"({"isActive":null})", "$.isActive"},
      {R"({"name":5})", "$.name"},
      {R"({"name":false})", "$.name"},
      {R"({"name":{}})", "$.name"},
      {R"({"port":"8080"})", "$.port"},
      {R"({"tags":"a"})", "$.tags"},
      {R"({"tags":["a",1]})", "$.tags[1]"},
      {R"({"items":[{"level":"1"}]})", "$.items[0].level"},
      {R"({"items":{}})", "$.items"},
      {R"([])", "$"},
      {R"("text")", "$"},
      {R"({"count":1)", "$"},
  };
  for (const auto& c : cases) {
    const auto r = Read<Record>(c.json, Naming::CamelCase);
    ASSERT_FALSE(r.Ok()) << c.json;
    EXPECT_EQ(r.failure->path, c.path) << c.json << ": " << r.failure->reason;
    // A failure hands out no partly filled Record, even when some members were read before the bad
    // one.
    EXPECT_FALSE(r.value.has_value());
  }
}

TEST(SerializerRead, BoundaryIntegersFit) {
  // The counterpart of the refused numbers above: the outermost values of each range must still be
  // accepted.
  const auto r = Read<Record>(
      R"({"id":-9223372036854775808,"count":2147483647,"small":65535,"port":-2147483648})",
      Naming::CamelCase);
  ASSERT_TRUE(r.Ok()) << r.failure->ToString();
  EXPECT_EQ(r.value->Id, INT64_MIN);
  EXPECT_EQ(r.value->Count, 2147483647);
  EXPECT_EQ(r.value->Small, 65535);
  EXPECT_EQ(r.value->Port, -2147483648LL);
}

}  // namespace
}  // namespace platform::json
