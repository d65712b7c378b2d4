// A live log stream of the built server outlives nothing of the right that opened it: an
// administrator with the terminal permission holds one open while the superuser, or another
// process on the server's database, takes that right away.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "AdminServerTest.h"
#include "e2e/support/AdminSession.h"
#include "platform/http/HttpClient.h"
#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"
#include "web/host/WebOptions.h"
#include "web/service/AdminSseClient.h"

namespace stream_right_e2e {
namespace {

using namespace std::chrono_literals;
using web::service::admin_testing::SseClient;

constexpr std::chrono::seconds kWait{20};

class StreamRight : public e2e::AdminServerTest {
 protected:
  platform::http::ClientResponse Send(const std::string& method, const std::string& path,
                                      const std::string& cookie, std::string body = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.headers.Set("Cookie", cookie);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return client_.Send(r);
  }
  // A log line of the server's own, named by `player`, written when the answer comes.
  void LogMarker(const std::string& player) {
    ASSERT_EQ(Send("POST", "/api/admin/game-players/" + player + "/kick", admin_).status, 204);
    ASSERT_TRUE(server_->WaitForOutput("Player kicked: player [" + player + "]"))
        << server_->Output();
  }
  // A statement on the server's database from outside the server.
  void Outside(const std::string& sql) {
    web::db::UnitOfWork uow(
        web::db::ParseConnectionString(web::host::DefaultConnectionString(folder_.Root())));
    uow.Connection().exec(sql);
  }

  platform::http::HttpClient client_{[] {
    platform::http::HttpClientOptions options;
    options.timeout = kWait;
    return options;
  }()};
};

// How the holder loses the right; `here`: through the server's own routes, whose change is
// marked before it commits, so no line logged after its answer may reach the stream.
struct Loss {
  const char* name;
  bool here;
  std::function<void(const std::string& subject)> take;
};

// Sent: an administrator holding only "terminal.access" opens GET /api/admin/logs/stream and
// sees its history and a live line; then the superuser removes it or replaces its permissions,
// or another process deactivates its account or takes the permission (and renews its stamp). Used
// to happen: the stream went on carrying every line logged afterwards (player names, GUIDs, ban
// reasons) until the browser closed it. Must happen: the stream ends within a second of the change
// (the server's own changes before their answer is even read), no line logged after a change of the
// server's own reaches it, and the holder's next request is refused.
TEST_F(StreamRight, AStreamEndsWithTheRightThatOpenedIt) {
  const auto users = [](const std::string& subject) { return "/api/users/" + subject; };
  const std::vector<Loss> losses{
      {"removed", true,
       [&](const std::string& subject) {
         EXPECT_EQ(Send("DELETE", users(subject), admin_).status, 204);
       }},
      {"permission revoked", true,
       [&](const std::string& subject) {
         EXPECT_EQ(Send("PUT", users(subject) + "/permissions", admin_,
                        R"({"permissions":["dashboard.access"]})")
                       .status,
                   200);
       }},
      {"deactivated by another process", false,
       [&](const std::string& subject) {
         Outside("UPDATE Users SET IsActive = 0 WHERE SubjectId = '" + subject + "'");
       }},
      {"permission revoked by another process", false,
       [&](const std::string& subject) {
         const std::string user = "(SELECT Id FROM Users WHERE SubjectId = '" + subject + "')";
         Outside("DELETE FROM UserPermissions WHERE UserId = " + user +
                 "; UPDATE Users SET SecurityStamp = '0123456789ABCDEF0123456789ABCDEF' WHERE "
                 "Id = " +
                 user);
       }},
  };
  int n = 0;
  for (const auto& loss : losses) {
    ++n;
    const std::string subject = "7e000000-0000-4000-8000-00000000000" + std::to_string(n);
    const std::string before = "7e000000-0000-4000-8000-0000000000b" + std::to_string(n);
    const std::string after = "7e000000-0000-4000-8000-0000000000a" + std::to_string(n);
    const auto holder = e2e::SeedAdministrator(folder_.Root(), subject, {"terminal.access"});
    ASSERT_FALSE(holder.empty()) << loss.name;

    SseClient terminal(port_, "/api/admin/logs/stream", holder);
    ASSERT_EQ(terminal.WaitForStatus(kWait), 200) << loss.name << "\n" << terminal.Headers();
    ASSERT_TRUE(terminal.WaitForBody("Running server on port", 0, kWait)) << loss.name;
    LogMarker(before);
    ASSERT_TRUE(terminal.WaitForBody(before, 0, kWait)) << loss.name;

    loss.take(subject);
    EXPECT_TRUE(terminal.WaitForEnd(1s)) << loss.name;
    LogMarker(after);
    EXPECT_TRUE(terminal.WaitForEnd(kWait)) << loss.name;
    if (loss.here) {
      EXPECT_EQ(terminal.Body().find(after), std::string::npos) << loss.name;
    }
    const auto next = Send("GET", "/api/admin/logs/stream", holder);
    EXPECT_TRUE(next.status == 401 || next.status == 403) << loss.name << " " << next.status;
  }
}

}  // namespace
}  // namespace stream_right_e2e
