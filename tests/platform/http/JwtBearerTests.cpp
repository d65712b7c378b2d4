#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio.hpp>

#include "TestServer.h"
#include "platform/http/Authorization.h"
#include "platform/http/JwtBearer.h"
#include "support/ManualClock.h"
#include "support/OidcServer.h"
#include "support/WaitFor.h"

namespace platform::http {
namespace {

using relay_test_support::OidcServer;

// One authority for the whole suite: starting node and making certificates is the slow part.
class JwtBearer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oidc_ = &OidcServer::Shared(); }

  void SetUp() override {
    OpenIdConfigurationManager::Options options;
    options.authority = oidc_->Issuer();
    options.client.caBundlePath = oidc_->CaPath();
    options.clock = &clock_;
    manager_ = std::make_shared<OpenIdConfigurationManager>(options);
    // Keys are fetched off the caller's thread; the host does this at start.
    manager_->Prefetch();
    ASSERT_TRUE(manager_->WaitForFetch(std::chrono::seconds(30)));
    validator_ = std::make_shared<JwtValidator>(
        JwtValidationParameters{oidc_->Issuer(), "gameserver-api", std::chrono::seconds(300)},
        manager_);
  }

  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static inline OidcServer* oidc_ = nullptr;
  test_support::ManualClock clock_;
  std::shared_ptr<OpenIdConfigurationManager> manager_;
  std::shared_ptr<JwtValidator> validator_;
};

TEST_F(JwtBearer, AcceptsAGoodTicketWithItsClaimsUnchanged) {
  const auto token = oidc_->IssueToken({{"sub", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
                                        {"name", "Ann"},
                                        {"aud", boost::json::array{"other", "gameserver-api"}},
                                        {"scope", "gameserver:connect"}});
  const auto result = validator_->Validate(token);
  ASSERT_TRUE(result.principal.has_value()) << result.error;
  EXPECT_EQ(result.principal->FindFirst("sub")->value, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(result.principal->FindFirst("name")->value, "Ann");
  EXPECT_EQ(result.principal->FindFirst("scope")->value, "gameserver:connect");
  EXPECT_EQ(result.principal->FindAll("aud").size(), 2u);
  EXPECT_TRUE(result.principal->IsAuthenticated());
}

TEST_F(JwtBearer, RefusesForgedAndInvalidTokens) {
  const boost::json::object good{
      {"sub", "u"}, {"aud", "gameserver-api"}, {"scope", "gameserver:connect"}};
  struct Case {
    const char* what;
    std::string token;
  };
  auto with = [&](boost::json::object extra) {
    auto c = good;
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  };
  const Case cases[] = {
      {"alg none", oidc_->ForgeToken("none", good)},
      {"HS256 keyed with the public key", oidc_->ForgeToken("hs256", good)},
      {"unknown key", oidc_->ForgeToken("unknown-key", good)},
      {"wrong audience", oidc_->IssueToken(with({{"aud", "someone-else"}}))},
      {"no audience", oidc_->IssueToken(with({{"aud", nullptr}}))},
      {"wrong issuer", oidc_->IssueToken(with({{"iss", oidc_->Issuer() + "/"}}))},
      {"no expiry", oidc_->IssueToken(with({{"exp", nullptr}}))},
      {"expired beyond the skew", oidc_->IssueToken(with({{"exp", Now() - 301}}))},
      {"not valid yet", oidc_->IssueToken(with({{"nbf", Now() + 600}}))},
      {"garbage", "not.a.token"},
      {"two parts", "abc.def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validator_->Validate(c.token);
    EXPECT_FALSE(result.principal.has_value());
    EXPECT_FALSE(result.error.empty());
  }
  // A flipped signature byte.
  auto token = oidc_->IssueToken(good);
  token[token.size() - 5] = token[token.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(validator_->Validate(token).principal.has_value());
  // Within the skew is fine.
  EXPECT_TRUE(
      validator_->Validate(oidc_->IssueToken(with({{"exp", Now() - 60}}))).principal.has_value());
}

TEST_F(JwtBearer, RefetchesKeysForAnUnknownKeyIdAtMostOncePerInterval) {
  const boost::json::object claims{{"sub", "u"}, {"aud", "gameserver-api"}};
  ASSERT_TRUE(validator_->Validate(oidc_->IssueToken(claims)).principal.has_value());
  oidc_->RotateKey();
  const auto rotated = oidc_->IssueToken(claims);
  // Just fetched: the refresh is held back, so the new key is not known yet.
  EXPECT_FALSE(validator_->Validate(rotated).principal.has_value());
  clock_.Advance(std::chrono::seconds(31));
  // Past the interval the unknown key id asks for the key set again; the
  // caller is answered from the cache meanwhile, never kept waiting.
  (void)validator_->Validate(rotated);
  ASSERT_TRUE(manager_->WaitForFetch(std::chrono::seconds(30)));
  EXPECT_TRUE(validator_->Validate(rotated).principal.has_value());
}

// Regression: the configuration fetch held the manager's lock across its
// request, so with a stalled authority every request that carried a bearer
// token waited on the first one for the whole client timeout. Now nothing
// waits: with no keys cached the check fails at once (the 401 of the bearer
// scheme), while the fetch goes on in the background and is abandoned when
// the manager goes away.
TEST_F(JwtBearer, AStalledAuthorityNeverHoldsACaller) {
  // Listens and never answers, not even the TLS handshake: the kernel
  // completes the connection into the backlog and nobody reads it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor stall(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  {
    OpenIdConfigurationManager::Options options;
    options.authority = "https://127.0.0.1:" + std::to_string(stall.local_endpoint().port());
    options.client.timeout = std::chrono::hours(1);  // only the manager's stop ends the fetch
    auto stalled = std::make_shared<OpenIdConfigurationManager>(options);
    JwtValidator validator(
        JwtValidationParameters{options.authority, "gameserver-api", std::chrono::seconds(300)},
        stalled);
    const auto token = oidc_->IssueToken({{"sub", "u"}, {"aud", "gameserver-api"}});
    EXPECT_THROW(validator.Validate(token), OpenIdConfigurationError);
    for (int i = 0; i < 6; ++i) {
      EXPECT_THROW(validator.Validate(token), OpenIdConfigurationError);
    }
    EXPECT_FALSE(stalled->WaitForFetch(std::chrono::milliseconds(0)));
  }  // the manager abandons its fetch and ends its thread here
}

// An authority that is down at the first fetch. Used to happen: nothing was
// fetched again until a caller asked, and then at most once per minimum
// refresh interval (30 s), so sign-in stayed refused for up to that long
// after the authority was back. Must happen: while nothing is cached the
// fetcher tries again on its own, from the first retry interval on; the
// authority is in use soon after it is back, with nobody asking (and the
// minimum interval here far longer than the test).
TEST_F(JwtBearer, AnAuthorityDownAtTheFirstFetchIsTriedAgainOnItsOwn) {
  struct ResumeAtEnd {
    OidcServer& authority;
    ~ResumeAtEnd() { authority.Resume(); }
  } resume{*oidc_};
  oidc_->Stop();
  OpenIdConfigurationManager::Options options;
  options.authority = oidc_->Issuer();
  options.client.caBundlePath = oidc_->CaPath();
  options.minimumRefreshInterval = std::chrono::hours(1);
  options.firstRetryInterval = std::chrono::milliseconds(200);
  OpenIdConfigurationManager manager(options);
  manager.Prefetch();
  EXPECT_FALSE(manager.WaitForFetch(std::chrono::seconds(30)));
  EXPECT_THROW(manager.Get(), OpenIdConfigurationError);
  oidc_->Resume();
  EXPECT_TRUE(test_support::WaitFor([&] { return manager.WaitForFetch(std::chrono::seconds(0)); },
                                    std::chrono::seconds(30)));
  EXPECT_FALSE(manager.Get()->signingKeys.empty());
}

// A scheme that never authenticates and challenges with the default 401.
class NoScheme final : public IAuthenticationHandler {
 public:
  AuthenticateResult Authenticate(Request&) override { return AuthenticateResult::NoResult(); }
};

// Used to happen: with the authority's keys not at hand, a valid game ticket
// was answered 401 with an empty body, which tells a client its token is bad.
// Must happen: a token that could not be checked is answered with the
// server's busy answer and Retry-After, also where another scheme of the
// policy would challenge after it; a token that is bad on its face, and no
// token, are still 401.
TEST_F(JwtBearer, ATokenThatCannotBeCheckedIsAnsweredBusyNotRefused) {
  OpenIdConfigurationManager::Options options;
  options.authority = "https://127.0.0.1:1";
  auto away = std::make_shared<OpenIdConfigurationManager>(options);
  away->Prefetch();
  EXPECT_FALSE(away->WaitForFetch(std::chrono::seconds(30)));
  auto validator = std::make_shared<JwtValidator>(
      JwtValidationParameters{oidc_->Issuer(), "gameserver-api", std::chrono::seconds(300)}, away);
  constexpr const char* kBusyBody = R"({"Code":"Server.Busy"})";
  auto auth = std::make_shared<AuthenticationService>();
  auth->AddScheme("GameTicket", std::make_shared<JwtBearerHandler>(
                                    validator, [=] { return Response::Json(503, kBusyBody); }));
  auth->AddScheme("Other", std::make_shared<NoScheme>());
  auto policies = std::make_shared<AuthorizationPolicies>();
  AuthorizationPolicy game;
  game.schemes = {"GameTicket"};
  game.requireAuthenticatedUser = true;
  policies->Add("Game", game);
  AuthorizationPolicy any;
  any.schemes = {"GameTicket", "Other"};
  any.requireAuthenticatedUser = true;
  policies->Add("Any", any);

  Application app;
  app.Use(AuthorizationMiddleware(policies, auth));
  app.Routes()
      .Map("POST", "/game", [](Request&) { return Response::Status(200); })
      .RequireAuthorization("Game");
  app.Routes()
      .Map("POST", "/any", [](Request&) { return Response::Status(200); })
      .RequireAuthorization("Any");
  testing::TestServer server(app);
  HttpClient client;
  const std::string ticket = "Bearer " + oidc_->IssueGameTicket("player-1");
  struct Case {
    std::string path;
    std::string authorization;
    int status;
    bool busy;
  };
  const std::vector<Case> cases{
      {"/game", ticket, 503, true},
      {"/any", ticket, 503, true},
      {"/game", "", 401, false},
      {"/game", "Bearer not-a-token", 401, false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    const auto answer = client.Post(server.Url(c.path), "", "application/json", h);
    const std::string what = c.path + " with '" + c.authorization.substr(0, 12) + "'";
    EXPECT_EQ(answer.status, c.status) << what;
    if (c.busy) {
      EXPECT_EQ(answer.body, kBusyBody) << what;
      EXPECT_EQ(answer.headers.Get("Retry-After").value_or(""), "1") << what;
    } else {
      EXPECT_FALSE(answer.headers.Get("Retry-After")) << what;
    }
  }
}

TEST_F(JwtBearer, AuthorityMustBeHttpsAndVerified) {
  OpenIdConfigurationManager::Options plain;
  plain.authority = "http://127.0.0.1:1";
  OpenIdConfigurationManager insecure(plain);
  EXPECT_THROW(insecure.Get(), OpenIdConfigurationError);
  EXPECT_FALSE(insecure.WaitForFetch(std::chrono::seconds(30)));
  try {
    insecure.Get();
    ADD_FAILURE() << "an http authority gave a configuration";
  } catch (const OpenIdConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTPS"), std::string::npos) << e.what();
  }

  // Without the test CA the authority's certificate is not trusted.
  OpenIdConfigurationManager::Options untrusted;
  untrusted.authority = oidc_->Issuer();
  OpenIdConfigurationManager noCa(untrusted);
  noCa.Prefetch();
  EXPECT_FALSE(noCa.WaitForFetch(std::chrono::seconds(30)));
  EXPECT_THROW(noCa.Get(), OpenIdConfigurationError);
  HttpClient client;
  EXPECT_THROW(client.Get(oidc_->Issuer() + "/jwks"), HttpClientError);
}

TEST_F(JwtBearer, BearerSchemeChallengesWithTheRfc6750Header) {
  auto auth = std::make_shared<AuthenticationService>();
  auth->AddScheme("GameTicket", std::make_shared<JwtBearerHandler>(validator_));
  auto policies = std::make_shared<AuthorizationPolicies>();
  AuthorizationPolicy game;
  game.schemes = {"GameTicket"};
  game.requireAuthenticatedUser = true;
  game.requirements.push_back([](const ClaimsPrincipal& user, const Request&) {
    return user.HasClaim([](const Claim& c) {
      return EqualsIgnoreCase(c.type, "scope") && c.value == "gameserver:connect";
    });
  });
  policies->Add("GameTicketPolicy", game);

  Application app;
  app.Use(AuthorizationMiddleware(policies, auth));
  app.Routes()
      .Map("POST", "/api/game/connect",
           [](Request& r) { return Response::Text(200, r.user.FindFirst("sub")->value); })
      .RequireAuthorization("GameTicketPolicy");
  testing::TestServer server(app);
  HttpClient client;

  const auto post = [&](const std::string& authorization) {
    Headers h;
    if (!authorization.empty()) h.Set("Authorization", authorization);
    return client.Post(server.Url("/api/game/connect"), "", "application/json", h);
  };
  const auto ok = post("Bearer " + oidc_->IssueGameTicket("player-1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "player-1");

  const auto missing = post("");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.headers.Get("WWW-Authenticate"), "Bearer");

  const auto forged =
      post("Bearer " + oidc_->ForgeToken("none", {{"sub", "x"}, {"aud", "gameserver-api"}}));
  EXPECT_EQ(forged.status, 401);
  EXPECT_NE(forged.headers.Get("WWW-Authenticate").value_or("").find("invalid_token"),
            std::string_view::npos);

  // One scope text holding two scopes is not the scope the policy asks for.
  const auto joined = post("Bearer " + oidc_->IssueToken({{"sub", "x"},
                                                          {"aud", "gameserver-api"},
                                                          {"scope", "openid gameserver:connect"}}));
  EXPECT_EQ(joined.status, 403);
  const auto many =
      post("Bearer " +
           oidc_->IssueToken({{"sub", "x"},
                              {"aud", "gameserver-api"},
                              {"scope", boost::json::array{"openid", "gameserver:connect"}}}));
  EXPECT_EQ(many.status, 200);
}

}  // namespace
}  // namespace platform::http
