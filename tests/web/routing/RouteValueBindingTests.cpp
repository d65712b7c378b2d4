#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logging/CaptureSink.h"
#include "web/routing/RouteValueBinding.h"

namespace web::routing::testing {
namespace {

using web::contract::SortDirection;
using web::contract::SaveEndpoints::FileType;

constexpr const char* kSampleGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::vector<std::string> kSampleParameters{"userGuid", "type"};

// Every kind of member a route record can hold: two route values, then one
// query value of each type with a default that differs from the type's own.
struct SampleRecord {
  platform::io::Guid userGuid;
  FileType type{};
  std::int32_t count = 7;
  std::optional<std::int32_t> days;
  bool flag = true;
  std::optional<std::string> text;
  SortDirection direction = SortDirection::Ascending;
};
BOOST_DESCRIBE_STRUCT(SampleRecord, (), (userGuid, type, count, days, flag, text, direction))

class NoDatabase final : public web::db::IUnitOfWork {
 public:
  SQLite::Database& Connection() override { throw std::logic_error("no database"); }
  bool HasTransaction() const override { return false; }
  void BeginTransaction() override {}
  void Commit() override {}
  void Rollback() override {}
};

std::string Describe(const SampleRecord& r) {
  return r.userGuid.ToString() + "|" + std::to_string(static_cast<int>(r.type)) + "|" +
         std::to_string(r.count) + "|" + (r.days ? std::to_string(*r.days) : "<none>") + "|" +
         (r.flag ? "true" : "false") + "|" + r.text.value_or("<none>") + "|" +
         std::to_string(static_cast<int>(r.direction));
}

struct Bound {
  bool failed = false;
  std::string record;  // empty when binding raised
  std::string raised;  // the raised error's message
};

Bound BindSample(const std::string& query,
                 std::vector<std::pair<std::string, std::string>> routeValues, bool throwing) {
  static const RouteValueBinder<SampleRecord> binder(kSampleParameters);
  platform::http::Request request;
  request.method = "GET";
  request.query = query;
  request.routeValues = std::move(routeValues);
  NoDatabase unitOfWork;
  const BindingReporter reporter(throwing);
  RequestCall call(request, unitOfWork, reporter, kSampleParameters);
  try {
    const auto record = binder.Bind(call);
    return {call.BindingFailed(), Describe(record), {}};
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.Status(), 400);
    return {true, {}, e.what()};
  }
}

const std::vector<std::pair<std::string, std::string>> kGoodRoute{{"userGuid", kSampleGuid},
                                                                  {"type", "PlayerSave"}};
const std::string kRoutePrefix = std::string(kSampleGuid) + "|1|";
const std::string kDefaults = kRoutePrefix + "7|<none>|true|<none>|1";

class RouteValueBinderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::logging::Pipeline::Instance().Override(std::string(kBinderCategory),
                                                     platform::logging::Level::Debug);
  }
};

// Query values: missing or empty takes the record's default, a bad text fails
// the request without an event, repeated keys are joined with ",", keys match
// in any case, and keys the record does not name are ignored.
TEST_F(RouteValueBinderTest, QueryValuesTakeTheRecordsDefaultsAndTheParsingRules) {
  struct Case {
    std::string query;
    bool failed;
    std::string record;  // when not failed
  };
  const std::vector<Case> cases{
      {"", false, kDefaults},
      {"count=&days=&flag=&direction=", false, kRoutePrefix + "7|<none>|true|<none>|1"},
      {"COUNT=%203%20&Days=-2&FLAG=False&Direction=Descending", false,
       kRoutePrefix + "3|-2|false|<none>|0"},
      {"count=+3&direction=%200", false, kRoutePrefix + "3|<none>|true|<none>|0"},
      {"count=3&count=4", true, ""},
      {"count=&count=4", false, kRoutePrefix + "4|<none>|true|<none>|1"},
      {"count=x", true, ""},
      {"count=2147483648", true, ""},
      {"days=1.5", true, ""},
      {"flag=1", true, ""},
      {"direction=descending", true, ""},
      {"direction=42", false, kRoutePrefix + "7|<none>|true|<none>|42"},
      {"text=", false, kRoutePrefix + "7|<none>|true||1"},
      {"text=a&text=&text=b", false, kRoutePrefix + "7|<none>|true|a,b|1"},
      {"text=%ZZ", true, ""},
      {"unknown=1&other=%ZZ", false, kDefaults},
      // A record member named like a route value never reads the query.
      {"userGuid=00000000-0000-0000-0000-000000000000&type=WorldSave", false, kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    platform::logging::ScopedCapture capture;
    const auto bound = BindSample(c.query, kGoodRoute, false);
    EXPECT_EQ(bound.failed, c.failed);
    if (!c.failed) {
      EXPECT_EQ(bound.record, c.record);
    }
    EXPECT_TRUE(capture->Messages().empty());
    // Nothing an optional value does raises, with the throwing option on too.
    const auto throwing = BindSample(c.query, kGoodRoute, true);
    EXPECT_EQ(throwing.raised, "");
    EXPECT_EQ(throwing.failed, c.failed);
  }
}

// Route values are required: the exact event (or the raised message with the
// throwing option on), and the failure flag, for a missing or unparsable value.
TEST_F(RouteValueBinderTest, RouteValueFailuresReportTheExactMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> route;
    std::string message;  // empty: binds
  };
  const std::vector<Case> cases{
      {"both parse", kGoodRoute, ""},
      {"enum by number", {{"userGuid", kSampleGuid}, {"type", " 0"}}, ""},
      {"guid in braces",
       {{"userGuid", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"}, {"type", "1"}},
       ""},
      {"bad guid",
       {{"userGuid", "nope"}, {"type", "PlayerSave"}},
       "Failed to bind parameter \"Guid userGuid\" from \"nope\"."},
      {"bad enum",
       {{"userGuid", kSampleGuid}, {"type", "playersave"}},
       "Failed to bind parameter \"SaveEndpoints.FileType type\" from \"playersave\"."},
      {"missing guid",
       {{"type", "PlayerSave"}},
       "Required parameter \"Guid userGuid\" was not provided from route or query string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::logging::ScopedCapture capture;
    const auto logged = BindSample("", c.route, false);
    EXPECT_EQ(logged.failed, !c.message.empty());
    const auto messages = capture->Messages();
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], c.message);
    }
    EXPECT_EQ(BindSample("", c.route, true).raised, c.message);
  }
}

// A record the route cannot bind is refused when the route is mapped, not on
// its first request.
struct QueryGuidRecord {
  platform::io::Guid owner;
};
BOOST_DESCRIBE_STRUCT(QueryGuidRecord, (), (owner))
struct RouteCountRecord {
  std::int32_t page = 0;
};
BOOST_DESCRIBE_STRUCT(RouteCountRecord, (), (page))

TEST_F(RouteValueBinderTest, ARecordWithoutABindingRuleIsRefusedWhenMapped) {
  EXPECT_THROW(RouteValueBinder<QueryGuidRecord>({}), std::logic_error);
  EXPECT_THROW(RouteValueBinder<RouteCountRecord>({"page"}), std::logic_error);
  EXPECT_NO_THROW(RouteValueBinder<QueryGuidRecord>({"Owner"}));
  EXPECT_NO_THROW(RouteValueBinder<RouteCountRecord>({}));
}

}  // namespace
}  // namespace web::routing::testing
