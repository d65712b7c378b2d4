/*
 * Checks how first-time setup is opened with a six-digit PIN: when a PIN is made and logged, what
 * VerifyPin answers to right, wrong and repeated tries, and how the token it hands out as a cookie
 * is replaced and cleared. Whether setup is still open depends on the users and permissions in the
 * fixture's temporary database, so tests insert rows there to close it. PIN, token and failures
 * belong to a SetupPinStore, which most tests build themselves with a known PIN. Times are passed
 * in where pauses matter, so no test waits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "SetupTestDatabase.h"
#include "platform/logging/CaptureSink.h"
#include "platform/logging/Logger.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "web/account/SetupService.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserRepository.h"

namespace web::service {
namespace {

using testing::SignInTestDatabase;

constexpr const char* kSubject = "0b5c8e7e-3f0a-4a41-9a7e-5f7b1c2d3e4f";

// Also true for an empty string, so callers check the length as well. The lambda takes unsigned
// char because isdigit is undefined for negative values.
bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Gives the first such header, or an empty string if there is none, which the wrong-PIN test reads
// as "no cookie set".
std::string SetCookieHeader(const platform::http::Response& response) {
  const auto all = response.headers.GetAll("Set-Cookie");
  return all.empty() ? std::string() : std::string(all.front());
}

class SetupServiceTest : public ::testing::Test {
 protected:
  SignInTestDatabase database;
  // Built after the database and destroyed before it, so the unit of work is gone when the temp
  // folder is deleted. The repositories refer to it and must follow it.
  std::unique_ptr<web::db::UnitOfWork> unitOfWork = database.Open();
  web::db::UserRepository users{*unitOfWork};
  web::db::PermissionRepository permissions{*unitOfWork};
  platform::http::Request request;
};

TEST_F(SetupServiceTest, FreshDatabaseLogsThePinToTheConsoleButNotToTheAdminPanel) {
  platform::logging::ScopedCapture capture;
  auto buffer = std::make_shared<relay::AdminPanelLogBuffer>();
  // Attached at Information, below the Warning of the PIN line, so the level alone would let that
  // line through; the zero count below shows it is kept out by other means.
  platform::logging::Pipeline::Instance().AddSink(buffer, platform::logging::Level::Information);

  const auto store = account::CreateSetupPinIfNeeded(database.ConnectionString());
  // Removed before the first assertion: a failing ASSERT returns at once and would leave the sink
  // in the shared pipeline for later tests.
  platform::logging::Pipeline::Instance().RemoveSink(buffer);

  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Pin().size(), 6u);
  EXPECT_TRUE(AllDigits(store->Pin()));
  const auto lines = capture->WithTemplate(account::kSetupPinTemplate);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::logging::Level::Warning);
  EXPECT_EQ(lines[0].Render(false), "No admin users found. Admin setup PIN: " + store->Pin());
  EXPECT_EQ(buffer->Written(), 0);
  for (const auto& entry : buffer->GetHistory()) {
    EXPECT_EQ(entry.Message.find(store->Pin()), std::string::npos);
  }

  const auto status = account::SetupStatus(permissions);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"initialized":false})");
}

TEST_F(SetupServiceTest, AnExistingAdministratorMeansNoPin) {
  // A non-superuser holding "users.manage" closes setup too, even when inactive.
  const auto id = users.InsertAsync(kSubject, "Operator", std::nullopt, false);
  permissions.SetPermissionsAsync(id, {"users.manage"});
  unitOfWork->Connection().exec("UPDATE Users SET IsActive = 0");

  platform::logging::ScopedCapture capture;
  // This call gets the connection string and not the fixture's unit of work, so the rows written
  // above must already be in the file.
  EXPECT_EQ(account::CreateSetupPinIfNeeded(database.ConnectionString()), nullptr);
  EXPECT_FALSE(capture->Contains(account::kSetupPinTemplate));
  EXPECT_EQ(account::SetupStatus(permissions).body, R"({"initialized":true})");
}

TEST_F(SetupServiceTest, RightPinSetsTheSetupCookie) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    // A fresh store for each round, so the token checked below was drawn by this round's request.
    account::SetupPinStore store("004321");
    request.secure = secure;
    const auto response = VerifyPin(request, store, permissions, {std::string("004321")});
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    const auto token = store.SetupToken();
    ASSERT_TRUE(token.has_value());
    // 64 uppercase hex digits, which stand for 32 bytes.
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(std::all_of(token->begin(), token->end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
    }));
    const auto cookie = SetCookieHeader(response);
    // Searching backwards from position 0 makes this a prefix test: the cookie must start with its
    // name and the token.
    EXPECT_EQ(cookie.rfind("quorvin_setup=" + *token, 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; max-age=600"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; path=/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; httponly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; samesite=lax"), std::string::npos) << cookie;
    // Compares two booleans, so the attribute must be there on a secure request and absent on a
    // plain one.
    EXPECT_EQ(cookie.find("; secure") != std::string::npos, secure) << cookie;
  }
}

TEST_F(SetupServiceTest, WrongPinsAreRefusedAndChangeNothing) {
  account::SetupPinStore store("004321");
  // The PIN is compared as text, neither parsed nor trimmed: "4321" lacks the leading zeros,
  // "0043210" has a digit too many and " 004321" a space in front. A missing and an empty PIN get
  // the same answer.
  const std::optional<std::string> wrong[] = {std::nullopt,           std::string(""),
                                              std::string("4321"),    std::string("004322"),
                                              std::string("0043210"), std::string(" 004321")};
  for (const auto& pin : wrong) {
    SCOPED_TRACE(pin.value_or("<none>"));
    const auto response = VerifyPin(request, store, permissions, {pin});
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, R"({"Code":"Setup.InvalidPin"})");
    EXPECT_TRUE(SetCookieHeader(response).empty());
    EXPECT_FALSE(store.SetupToken().has_value());
  }
}

// A second right PIN is accepted, but draws a new token, so a cookie from the first one stops
// matching.
TEST_F(SetupServiceTest, EachRightPinReplacesTheToken) {
  account::SetupPinStore store("123456");
  ASSERT_EQ(VerifyPin(request, store, permissions, {std::string("123456")}).status, 200);
  const auto first = *store.SetupToken();
  ASSERT_EQ(VerifyPin(request, store, permissions, {std::string("123456")}).status, 200);
  const auto second = *store.SetupToken();
  EXPECT_NE(first, second);
  EXPECT_FALSE(store.TokenMatches(first));
  EXPECT_TRUE(store.TokenMatches(second));
  store.ClearToken();
  EXPECT_FALSE(store.TokenMatches(second));
  // With no token stored, an empty value must not pass as equal to it.
  EXPECT_FALSE(store.TokenMatches(""));
}

TEST_F(SetupServiceTest, AfterSetupEvenTheRightPinGets409) {
  account::SetupPinStore store("123456");
  users.InsertAsync(kSubject, "Owner", std::nullopt, true);
  // Right and wrong PIN get the same answer, so the response does not tell whether the PIN was
  // right, and no token is drawn.
  for (const char* pin : {"123456", "000000"}) {
    const auto response = VerifyPin(request, store, permissions, {std::string(pin)});
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, R"({"code":"Setup.AlreadyInitialized"})");
  }
  EXPECT_FALSE(store.SetupToken().has_value());
}

// What verify-pin answers before it reads a body: nothing while a PIN could
// pass, the failure budget's pause and lock (counting no attempt), and 409
// once an administrator exists.
TEST_F(SetupServiceTest, RefusalsThatNeedNoBodyComeBeforeIt) {
  account::SetupPinStore store("123456");
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(VerifyPinRefusal(request, store, permissions, now));
  // One failure more than the free ones starts the pause. That last try is itself still answered
  // 403; only what follows at the same time gets 429.
  for (int i = 0; i < account::kSetupPinFreeFailures + 1; ++i) {
    ASSERT_EQ(VerifyPin(request, store, permissions, {std::string("000000")}, now).status, 403);
  }
  const auto paused = VerifyPinRefusal(request, store, permissions, now);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 429);
  EXPECT_EQ(paused->headers.Get("Retry-After"),
            std::to_string(account::kSetupPinFirstPause.count()));
  // Asking did not count: once the pause is over the right PIN passes.
  const auto later = now + account::kSetupPinFirstPause;
  EXPECT_FALSE(VerifyPinRefusal(request, store, permissions, later));
  EXPECT_EQ(VerifyPin(request, store, permissions, {std::string("123456")}, later).status, 200);

  account::SetupPinStore locked("123456");
  for (int i = 0; i < account::kSetupPinLockFailures; ++i) {
    // The tries are spaced by the longest pause, the third at now plus two of them, so none falls
    // into a pause that an earlier one started.
    locked.CheckPin(std::string("000000"), now + i * account::kSetupPinLongestPause);
  }
  const auto refusal = VerifyPinRefusal(request, locked, permissions, now);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->body, R"({"Code":"Setup.Locked"})");

  users.InsertAsync(kSubject, "Owner", std::nullopt, true);
  // This store accepted the right PIN a moment ago, yet the existing administrator decides the
  // answer.
  const auto initialized = VerifyPinRefusal(request, store, permissions, later);
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->status, 409);
  EXPECT_EQ(initialized->body, R"({"code":"Setup.AlreadyInitialized"})");
}

TEST(SetupPinTest, DrawnPinsAreAlwaysSixDigits) {
  // One in ten six-digit numbers starts with a zero, so a draw without padding would almost surely
  // show up within 200 tries.
  for (int i = 0; i < 200; ++i) {
    const auto pin = account::DrawSetupPin();
    ASSERT_EQ(pin.size(), 6u) << pin;
    ASSERT_TRUE(AllDigits(pin)) << pin;
  }
}

}  // namespace
}  // namespace web::service
