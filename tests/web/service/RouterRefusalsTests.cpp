// The route table's own refusals (a wrong verb, a body route's wrong content
// type) over real HTTP, for callers with and without credentials, on a host
// without the admin panel's files.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AccountHost.h"
#include "SourceClient.h"
#include "support/OidcServer.h"

namespace web::service {
namespace {

using relay_test_support::OidcServer;
using testing::AccountHost;
using testing::SourceClient;

enum class Caller { Anonymous, GameClient, BadTicket };

// Regression: the refusals stood behind the host's fallback policy (a cookie
// session), so without a cookie an anonymous POST /api/setup/verify-pin with
// text/plain got 401 instead of 415, and HEAD /api/save/WorldSave with a valid
// game ticket 401 instead of 405 with "Allow". They come from the router now,
// whoever calls, and no handler runs.
TEST(RouterRefusals, WrongVerbsAndContentTypesAreAnsweredToEveryCaller) {
  auto& authority = OidcServer::Shared();
  AccountHost host(authority, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const std::string ticket =
      "Bearer " + authority.IssueGameTicket("4c3b2a19-0f8e-4d7c-9b6a-5f4e3d2c1b0a", "Player");
  struct Case {
    const char* method;
    const char* path;
    Caller caller;
    const char* contentType;
    int status;
    const char* allow;
  };
  const std::vector<Case> cases{
      {"POST", "/api/setup/verify-pin", Caller::Anonymous, "text/plain", 415, ""},
      {"POST", "/api/setup/verify-pin", Caller::GameClient, "text/plain", 415, ""},
      {"PUT", "/api/admin/settings", Caller::Anonymous, "text/plain", 415, ""},
      {"HEAD", "/api/save/WorldSave", Caller::GameClient, nullptr, 405, "GET, PUT"},
      {"HEAD", "/api/save/WorldSave", Caller::Anonymous, nullptr, 405, "GET, PUT"},
      {"DELETE", "/api/save/WorldSave", Caller::BadTicket, nullptr, 405, "GET, PUT"},
      {"POST", "/api/admin/logs", Caller::Anonymous, nullptr, 405, "DELETE"},
      {"GET", "/api/setup/verify-pin", Caller::Anonymous, nullptr, 405, "POST"},
      // What the router lets through still meets its policy.
      {"GET", "/api/save/WorldSave", Caller::Anonymous, nullptr, 401, ""},
      {"PUT", "/api/admin/settings", Caller::Anonymous, "application/json", 401, ""},
  };
  SourceClient client("127.0.0.1", host.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                 (c.caller == Caller::Anonymous ? "anonymous" : "with a ticket"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.caller == Caller::GameClient) headers.emplace_back("Authorization", ticket);
    if (c.caller == Caller::BadTicket) headers.emplace_back("Authorization", "Bearer not-a-token");
    if (c.contentType != nullptr) headers.emplace_back("Content-Type", c.contentType);
    const std::string body = c.contentType != nullptr ? "{}" : "";
    const auto reply = client.Send(c.method, c.path, headers, body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(std::string(reply.headers["Allow"]), c.allow);
    EXPECT_EQ(reply.body, "");
  }
}

}  // namespace
}  // namespace web::service
