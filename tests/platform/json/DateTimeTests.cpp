/*
 * Checks that date texts are written and read in one strict ISO form, down to 100 ns ticks.
 * DateTime carries a kind that decides its suffix, and DateTimeOffset carries an explicit offset.
 * Results that depend on the machine's zone run under the FixedZone fixture, which swaps the
 * process-wide TZ setting around each test; the other tests use only zone-independent values or
 * refusals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/json/DateTime.h"

namespace platform::json {
namespace {

using namespace std::chrono;

// Builds a time point with no zone attached. A tick is 100 ns, so 5000000 ticks are half a second.
// The parts are not checked here, so callers have to pass a real date.
CalendarTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ticks = 0) {
  return CalendarTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         Ticks{ticks};
}

// A fixed zone two hours east of UTC without daylight saving, so the local
// kind has a known offset whatever the machine's zone is.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns a pointer into the environment, which setenv may invalidate, so the text is
    // copied into saved_ before TZ is changed.
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    hadTz_ = old != nullptr;
    // POSIX counts the offset as what must be added to local time to reach UTC, so the sign is
    // reversed: -02:00 means two hours east.
    setenv("TZ", "XST-02:00", 1);
    // The C library keeps its zone data until tzset rereads TZ; without this call the new value
    // might not take effect.
    tzset();
  }
  // Puts the environment back for the tests that run later in the same process, and calls tzset
  // again so the C library follows.
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty text, since saved_ is empty in both cases.
  bool hadTz_ = false;
};

TEST_F(FixedZone, WritesTheThreeKinds) {
  // One clock reading serves all three kinds: the digits stay as stored and only the suffix
  // changes, so writing a local value does not shift it.
  const CalendarTime t = At(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(ToIsoString(DateTime{t, DateTimeKind::Utc}), "2024-03-05T07:08:09Z");
  EXPECT_EQ(ToIsoString(DateTime{t, DateTimeKind::Unspecified}), "2024-03-05T07:08:09");
  EXPECT_EQ(ToIsoString(DateTime{t, DateTimeKind::Local}), "2024-03-05T07:08:09+02:00");
}

TEST(DateTimeWrite, FractionHasTrailingZerosDropped) {
  EXPECT_EQ(ToIsoString(DateTime::Unspecified(At(2024, 1, 2, 3, 4, 5, 5000000))),
            "2024-01-02T03:04:05.5");
  EXPECT_EQ(ToIsoString(DateTime::Unspecified(At(2024, 1, 2, 3, 4, 5, 1))),
            "2024-01-02T03:04:05.0000001");
  EXPECT_EQ(ToIsoString(DateTime::Unspecified(At(2024, 1, 2, 3, 4, 5, 1234500))),
            "2024-01-02T03:04:05.12345");
  EXPECT_EQ(ToIsoString(DateTime::MinValue()), "0001-01-01T00:00:00");
  EXPECT_EQ(ToIsoString(DateTime::Unspecified(At(9999, 12, 31, 23, 59, 59, 9999999))),
            "9999-12-31T23:59:59.9999999");
}

TEST(DateTimeWrite, OffsetFormAlwaysCarriesItsOffset) {
  const auto utc = sys_days{year{2025} / 6 / 1} + hours{12};
  // FromUtc takes the UTC instant and the text shows local time: 12:00 less 5 h 30 min is 06:30.
  // The minus sign covers hours and minutes together, giving -330.
  EXPECT_EQ(ToIsoString(DateTimeOffset::FromUtc(utc)), "2025-06-01T12:00:00+00:00");
  EXPECT_EQ(ToIsoString(DateTimeOffset::FromUtc(utc, minutes{-(5 * 60 + 30)})),
            "2025-06-01T06:30:00-05:30");
  EXPECT_EQ(ToIsoString(DateTimeOffset::FromUtc(utc + milliseconds{500}, minutes{60})),
            "2025-06-01T13:00:00.5+01:00");
}

TEST_F(FixedZone, ReadsEachAcceptedForm) {
  struct Case {
    const char* text;
    CalendarTime value;
    DateTimeKind kind;
  };
  // Fraction digits after the seventh are cut off, not rounded: .123456789 gives 1234567 ticks.
  // With an offset, 07:08:09-01:30 is 08:38:09 UTC and so 10:38:09 in the fixture's zone.
  const Case cases[] = {
      {"2024-03-05", At(2024, 3, 5, 0, 0, 0), DateTimeKind::Unspecified},
      {"2024-03-05T07:08", At(2024, 3, 5, 7, 8, 0), DateTimeKind::Unspecified},
      {"2024-03-05T07:08:09", At(2024, 3, 5, 7, 8, 9), DateTimeKind::Unspecified},
      {"2024-03-05T07:08:09.5", At(2024, 3, 5, 7, 8, 9, 5000000), DateTimeKind::Unspecified},
      {"2024-03-05T07:08:09.123456789", At(2024, 3, 5, 7, 8, 9, 1234567),
       DateTimeKind::Unspecified},
      {"2024-03-05T07:08:09Z", At(2024, 3, 5, 7, 8, 9), DateTimeKind::Utc},
      {"2024-03-05T07:08Z", At(2024, 3, 5, 7, 8, 0), DateTimeKind::Utc},
      // An offset is converted to the machine's local time (UTC+2 here).
      {"2024-03-05T07:08:09+00:00", At(2024, 3, 5, 9, 8, 9), DateTimeKind::Local},
      {"2024-03-05T07:08:09-01:30", At(2024, 3, 5, 10, 38, 9), DateTimeKind::Local},
  };
  for (const auto& c : cases) {
    const auto v = ParseDateTime(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->value, c.value) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
}

TEST(DateTimeRead, RefusesOtherTexts) {
  // The last text is well formed, but taking its hour off the first moment of year 1 leaves the
  // supported range. A zone suffix needs a time of day, so the date followed by Z is refused too.
  for (const char* text : {"",
                           "2024",
                           "2024-3-5",
                           "2024-03-05T",
                           "2024-03-05T7:08",
                           "2024-03-05 07:08:09",
                           "2024-13-01",
                           "2024-02-30",
                           "2024-03-05T24:00",
                           "2024-03-05T07:60",
                           "2024-03-05T07:08:60",
                           "2024-03-05T07:08:09.",
                           "2024-03-05T07:08:09+2",
                           "2024-03-05T07:08:09+15:00",
                           "2024-03-05T07:08:09+02:60",
                           "2024-03-05T07:08:09Zjunk",
                           "2024-03-05Z",
                           "0000-01-01",
                           " 2024-03-05",
                           "2024-03-05T07:08:09.12345678901234567",
                           "tomorrow",
                           "0001-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseDateTime(text).has_value()) << text;
  }
}

TEST_F(FixedZone, ReadsOffsetForms) {
  auto v = ParseDateTimeOffset("2024-03-05T07:08:09-05:00");
  ASSERT_TRUE(v);
  // Unlike ParseDateTime, this form keeps the clock reading as written and stores the offset
  // beside it.
  EXPECT_EQ(v->local, At(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(v->offset, minutes{-300});
  v = ParseDateTimeOffset("2024-03-05T07:08:09Z");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->offset, minutes{0});
  // Without a suffix the machine's own offset is taken, which the fixture fixes at 120 minutes.
  v = ParseDateTimeOffset("2024-03-05T07:08:09");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->offset, minutes{120});
  EXPECT_EQ(ToIsoString(*v), "2024-03-05T07:08:09+02:00");
}

}  // namespace
}  // namespace platform::json
