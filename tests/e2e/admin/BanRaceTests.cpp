// A ban racing a player's connects, against the running server: the connects check the ban
// on a reader, record the join and only then take a ticket, while the ban commits and then
// revokes the player's ticket. A connect that read "not banned" before the ban's commit used
// to take its ticket after the revocation, and the relay admitted the banned player on it
// after the ban's 204 (in 2 to 5 of 6 rounds). Must happen: no ticket handed out in a round
// admits the player over UDP once the ban is answered.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "AdminServerTest.h"
#include "e2e/support/AdminSession.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "platform/io/Guid.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "web/db/ConnectionString.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/host/WebOptions.h"

namespace ban_race_e2e {
namespace {

using namespace std::chrono_literals;
using relay::testing::OptionsFor;
using relay::testing::RelayTestClient;

constexpr std::chrono::seconds kWait{20};
constexpr int kRounds = 100;
// One player's connects in a round, 1 ms apart, with the ban between the third and fourth;
// fewer than the connect route's 10 a minute for the round's own source address.
constexpr int kConnects = 9;
constexpr auto kBanAfter = 3ms;

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own from `source`, read to the server's close.
Answer SendFrom(std::uint16_t port, const std::string& source, const std::string& request) {
  const int fd = e2e::ConnectFrom(port, source);
  if (fd < 0) return {};
  timeval timeout{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Answer answer;
  if (received.size() > 12 && received.starts_with("HTTP/1.1 ")) {
    answer.status = std::stoi(received.substr(9, 3));
  }
  const auto head = received.find("\r\n\r\n");
  if (head != std::string::npos) answer.body = received.substr(head + 4);
  return answer;
}

class BanRace : public e2e::AdminServerTest {
 protected:
  std::string ConnectRequest(const std::string& token) const {
    return fmt::format(
        "POST /api/game/connect HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        port_, token);
  }
  std::string BanRequest(const std::string& player) const {
    const std::string body = R"({"reason":"racing connects"})";
    return fmt::format(
        "POST /api/admin/game-players/{}/ban HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: "
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        player, port_, admin_, body.size(), body);
  }
  // Whether the relay lets the ticket in: a refusal is answered at once, an admission with
  // the handshake.
  bool Admits(const multiplayer::ConnectionTicket& ticket) {
    RelayTestClient client;
    if (!client.Connect(port_, OptionsFor(ticket))) return false;
    if (client.WaitForDisconnect(5s).has_value()) return client.WaitForHandshake(0ms).has_value();
    const bool admitted = client.WaitForHandshake(0ms).has_value();
    client.Disconnect();
    return admitted;
  }
};

TEST_F(BanRace, NoTicketOfAConnectRacingTheBanAdmitsThePlayerAfterTheBansAnswer) {
  std::vector<std::string> players;
  {
    web::db::UnitOfWork uow(
        web::db::ParseConnectionString(web::host::DefaultConnectionString(folder_.Root())));
    web::db::GamePlayerRepository rows(uow);
    for (int round = 0; round < kRounds; ++round) {
      players.push_back(platform::io::Guid::NewGuid().ToString());
      rows.UpsertAsync(players.back(), "Racer", std::nullopt);
    }
  }
  // The first bearer request fetches the authority's keys; the rounds should not wait on it.
  const std::string warm = platform::io::Guid::NewGuid().ToString();
  ASSERT_EQ(SendFrom(port_, "127.0.0.1", ConnectRequest(oidc_.IssueGameTicket(warm))).status, 200);

  int admittedRounds = 0;
  int refusedTickets = 0;
  int issuedTickets = 0;
  for (int round = 0; round < kRounds && admittedRounds < 3; ++round) {
    const std::string& player = players[static_cast<std::size_t>(round)];
    // A source address of the round's own: the connect route's rate limit is per address.
    const std::string source = fmt::format("127.0.{}.{}", 10 + round / 200, 1 + round % 200);
    const std::string connect = ConnectRequest(oidc_.IssueGameTicket(player, "Racer"));
    const std::string ban = BanRequest(player);

    std::vector<Answer> answers(kConnects);
    Answer banAnswer;
    const auto start = std::chrono::steady_clock::now() + 5ms;
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnects; ++i) {
      senders.emplace_back([&, i] {
        // Pacing the offered load, not waiting on the server.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
        answers[static_cast<std::size_t>(i)] = SendFrom(port_, source, connect);
      });
    }
    senders.emplace_back([&] {
      std::this_thread::sleep_until(start + kBanAfter);
      banAnswer = SendFrom(port_, "127.0.0.1", ban);
    });
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(banAnswer.status, 204) << "round " << round << ": " << banAnswer.body;

    bool admitted = false;
    for (const Answer& answer : answers) {
      if (answer.status == 403) {
        EXPECT_NE(answer.body.find("Banned"), std::string::npos) << answer.body;
        continue;
      }
      ASSERT_EQ(answer.status, 200) << "round " << round << ": " << answer.body;
      ++issuedTickets;
      const auto body = boost::json::parse(answer.body).as_object();
      const auto ticket =
          multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
      if (Admits(ticket)) {
        admitted = true;
      } else {
        ++refusedTickets;
      }
    }
    if (admitted) ++admittedRounds;
    EXPECT_FALSE(admitted) << "round " << round
                           << ": the banned player was admitted after the ban's answer";
  }
  EXPECT_EQ(admittedRounds, 0);
  // The race was run: some connects got their ticket before the ban, and saw it revoked.
  EXPECT_GT(issuedTickets, 0);
  EXPECT_EQ(refusedTickets, issuedTickets);
}

}  // namespace
}  // namespace ban_race_e2e
