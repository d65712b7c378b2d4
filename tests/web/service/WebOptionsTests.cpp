/*
 * Checks how configuration keys become web options, and how those options turn into CORS rules and
 * listen endpoints. Settings are built in memory and bound with a root folder, which matters when
 * no connection string is given. The CORS and endpoint tests skip the binding and start from
 * option values or address text.
 */
#include <gtest/gtest.h>

#include "platform/config/Binder.h"
#include "web/host/WebOptions.h"

namespace web::service {
namespace {

platform::config::Configuration Config(platform::config::Settings settings) {
  return platform::config::Configuration(std::move(settings));
}

TEST(WebOptions, DefaultsWhenTheSectionIsAbsent) {
  const auto o = host::BindWebOptions(Config({}), "/srv/relay");
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.ListenAddress, "*");
  // The default is derived from the root folder passed in: /srv/relay gives
  // /srv/relay/data/web.db.
  EXPECT_EQ(o.ConnectionString, "Data Source=/srv/relay/data/web.db;Foreign Keys=True");
  EXPECT_TRUE(o.CorsOrigins.empty());
  EXPECT_FALSE(o.HasCors());
  EXPECT_EQ(o.Sso.ClientId, "admin-panel");
  EXPECT_FALSE(o.Sso.Authority.has_value());
}

TEST(WebOptions, BindsEveryKeyAndRefusesANonBooleanEnabled) {
  // Surrounding spaces and letter case are tolerated in a boolean, so this reads as false.
  const auto o = host::BindWebOptions(Config({{"Web:Enabled", " False "},
                                              {"Web:ListenAddress", ""},
                                              {"Web:ConnectionString", "Data Source=x.db"},
                                              {"Web:CorsOrigins:0", "https://a.example"},
                                              {"Web:CorsOrigins:1", "https://b.example"},
                                              {"Web:Sso:ClientId", "panel"},
                                              {"Web:Sso:Authority", "https://sso.example"},
                                              {"Web:Unknown", "ignored"}}),
                                      "/x");
  EXPECT_FALSE(o.Enabled);
  EXPECT_EQ(o.ListenAddress, "");
  EXPECT_EQ(o.ConnectionString, "Data Source=x.db");
  EXPECT_EQ(o.CorsOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(o.Sso.ClientId, "panel");
  EXPECT_EQ(o.Sso.Authority, "https://sso.example");
  // An empty boolean, in contrast, leaves the default of true, while a word such as yes raises an
  // error.
  EXPECT_TRUE(host::BindWebOptions(Config({{"Web:Enabled", ""}}), "/x").Enabled);
  EXPECT_THROW(host::BindWebOptions(Config({{"Web:Enabled", "yes"}}), "/x"),
               platform::config::ConversionError);
}

TEST(WebOptions, CorsInBothModes) {
  host::WebOptions any;
  any.CorsOrigins = {"*"};
  const auto a = any.ConfigureCors();
  EXPECT_TRUE(a.anyOrigin);
  // Browsers reject credentials combined with a wildcard origin, so only the explicit list allows
  // them.
  EXPECT_FALSE(a.allowCredentials);
  host::WebOptions listed;
  listed.CorsOrigins = {"https://a.example", "https://b.example"};
  const auto l = listed.ConfigureCors();
  EXPECT_FALSE(l.anyOrigin);
  EXPECT_TRUE(l.allowCredentials);
  EXPECT_TRUE(l.IsOriginAllowed("https://b.example"));
  EXPECT_FALSE(l.IsOriginAllowed("https://c.example"));
}

TEST(WebOptions, ListenAddresses) {
  const auto all = host::ResolveListenEndpoints("*", 7777);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].address, "::");
  EXPECT_TRUE(all[0].dualStack);
  EXPECT_EQ(host::ResolveListenEndpoints("0.0.0.0", 7777)[0].address, "::");
  const auto loop = host::ResolveListenEndpoints("localhost", 7777);
  ASSERT_EQ(loop.size(), 2u);
  EXPECT_EQ(loop[0].address, "127.0.0.1");
  EXPECT_EQ(loop[1].address, "::1");
  // The IPv4 loopback address also yields two endpoints, just as localhost does.
  EXPECT_EQ(host::ResolveListenEndpoints("127.0.0.1", 7777).size(), 2u);
  EXPECT_EQ(host::ResolveListenEndpoints("192.168.1.20", 7777)[0].address, "192.168.1.20");
  EXPECT_EQ(host::ResolveListenEndpoints("fe80::1", 7777)[0].address, "fe80::1");
  // Only the exact lowercase localhost is known as a name. Other host names, an octet above 255
  // and an address with a port are refused too.
  for (const char* bad : {"LOCALHOST", "Localhost", "", "example.com", "300.1.1.1", "*:80"}) {
    EXPECT_THROW(host::ResolveListenEndpoints(bad, 7777), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace web::service
