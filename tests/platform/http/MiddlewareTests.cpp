/*
 * Puts the static file and CORS middleware in front of a running server and checks the replies a
 * client gets over HTTP. Each test builds an Application, adds the middleware and routes, and only
 * then hands it to TestServer. Ordinary requests go through HttpClient; the file test sends its
 * odd paths over a raw socket, so they arrive exactly as written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestServer.h"
#include "platform/http/Cors.h"
#include "platform/http/StaticFiles.h"

#include "support/TestFiles.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::RawExchange;
using testing::TestServer;

using TempDir = test_support::TempFolder;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // request can read the file.
  std::ofstream(p) << text;
}

// Twelve characters cover the version and the code, as in "HTTP/1.1 404". An empty reply gives an
// empty string, which fails the comparison instead of throwing.
std::string StatusOf(const std::string& reply) { return reply.substr(0, 12); }

TEST(StaticFiles, ServesFilesAndNeverLeavesTheRoot) {
  TempDir dir;
  const auto www = dir.Path() / "wwwroot";
  WriteFile(www / "index.html", "<html>");
  WriteFile(www / "app" / "main.js", "js");
  WriteFile(www / ".env", "SECRET");
  WriteFile(www / ".git" / "config", "SECRET");
  WriteFile(www / "noext", "unknown type");
  WriteFile(dir.Path() / "secret.txt", "SECRET");
  // This sibling's name begins with the root's own name, so comparing paths as plain string
  // prefixes would wrongly count it as inside.
  WriteFile(dir.Path() / "wwwroot-other" / "x.txt", "SECRET");
  // Both links sit inside the root but lead out of it, so checking the requested path's text alone
  // would not catch them.
  fs::create_symlink(dir.Path() / "secret.txt", www / "link.txt");
  fs::create_directory_symlink(dir.Path(), www / "up");

  Application app;
  app.Use(StaticFilesMiddleware(std::make_shared<StaticFileProvider>(www)));
  TestServer server(app);
  HttpClient client;

  auto index = client.Get(server.Url("/index.html"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>");
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(client.Get(server.Url("/APP/../app/main.js")).status,
            200);  // curl folds the dots itself

  // Sent raw so that no client normalises the path first.
  const char* attempts[] = {
      "/../secret.txt",
      "/app/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/app%2f..%2f..%2fsecret.txt",
      "/app%5c..%5c..%5csecret.txt",
      "/..%5csecret.txt",
      "/../wwwroot-other/x.txt",
      "/link.txt",
      "/up/secret.txt",
      "/.env",
      "/.git/config",
      "/%2eenv",
      "/index.html%00.js",
      "/noext",
      "/",
      "/app/",
  };
  // The reasons for a 404 differ: paths that climb out, plain or encoded, links, dot names, a NUL
  // after an existing file's name, an unknown type, and directories, which get neither a listing
  // nor index.html.
  for (const char* path : attempts) {
    SCOPED_TRACE(path);
    const auto reply =
        RawExchange(server.Port(), std::string("GET ") + path +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 404");
    EXPECT_EQ(reply.find("SECRET"), std::string::npos);
  }
}

TEST(Cors, ListedOriginsGetCredentialsAndEveryOtherOriginNothing) {
  Application app;
  app.Use(CorsMiddleware({false, {"https://panel.example", "http://localhost:5173"}, true}));
  // An error status shows that the CORS headers are added to failed answers too; without them a
  // browser hides even the 401 from the page's script.
  app.Routes().Map("GET", "/api/x", [](Request&) { return Response::Status(401); });
  TestServer server(app);
  HttpClient client;

  Headers h;
  h.Set("Origin", "https://panel.example");
  auto allowed = client.Get(server.Url("/api/x"), h);
  EXPECT_EQ(allowed.status, 401);
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Origin"), "https://panel.example");
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Credentials"), "true");

  h.Set("Origin", "https://evil.example");
  auto refused = client.Get(server.Url("/api/x"), h);
  EXPECT_FALSE(refused.headers.Contains("Access-Control-Allow-Origin"));

  // Only GET is mapped here, so the 204 comes from the middleware, and the allowed method and
  // header repeat what the preflight asked for.
  ClientRequest preflight;
  preflight.method = "OPTIONS";
  preflight.url = server.Url("/api/x");
  preflight.headers.Set("Origin", "http://localhost:5173");
  preflight.headers.Set("Access-Control-Request-Method", "PUT");
  preflight.headers.Set("Access-Control-Request-Headers", "content-type");
  auto pre = client.Send(preflight);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "true");
}

TEST(Cors, AnyOriginNeverAllowsCredentials) {
  Application app;
  app.Use(CorsMiddleware({true, {}, false}));
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  TestServer server(app);
  HttpClient client;
  Headers h;
  h.Set("Origin", "https://anyone.example");
  auto r = client.Get(server.Url("/ping"), h);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r.headers.Contains("Access-Control-Allow-Credentials"));
  // Without an Origin header the request is not a cross-origin one, and the wildcard is left out
  // as well.
  EXPECT_FALSE(client.Get(server.Url("/ping")).headers.Contains("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace platform::http
