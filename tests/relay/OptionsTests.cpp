/*
 * Binds relay options from small in-memory configurations and checks the values, defaults and
 * errors that come out. A test builds a Configuration either from JSON text or from a flat map of
 * colon-separated keys, then passes it to one of the Bind functions. Two kinds of failure are kept
 * apart throughout: text that cannot be converted to the wanted type, and a value that converts
 * but is not acceptable. The last test goes through RelayOptions instead, which binds on request
 * and hands back the same object to concurrent callers.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/config/Binder.h"
#include "platform/config/Sources.h"
#include "relay/Options.h"

using namespace relay;
using platform::config::Configuration;
using platform::config::Settings;

namespace {

Configuration Json(std::string_view json) {
  platform::config::ConfigurationBuilder b;
  b.Emplace<platform::config::JsonTextSource>(std::string(json));
  return b.Build();
}

// Turns the outcome of a bind into text that can be compared: empty when nothing was thrown, the
// plain message for a configuration error, and the same with a "conversion: " prefix for a
// conversion error. Handlers are tried in order, so the conversion one has to stay ahead of the
// more general one.
std::string PortError(const Configuration& c) {
  try {
    BindServerOptions(c);
  } catch (const platform::config::ConversionError& e) {
    return std::string("conversion: ") + e.what();
  } catch (const platform::config::ConfigurationError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(ServerOptions, PortTable) {
  struct Case {
    std::optional<std::string> port;
    std::optional<std::int32_t> expected;  // nullopt: refused with the port message
  };
  // Both ends of the range are covered from each side: 1 and 65535 pass, 0 and 65536 do not.
  // 2147483647 is the largest 32-bit signed value, so it still converts and is refused for its
  // range. Blanks around a number are tolerated.
  const std::vector<Case> cases = {
      {"5060", 5060},     {" 27015 ", 27015}, {"1", 1},      {"65535", 65535}, {"0", {}},
      {std::nullopt, {}}, {"-1", {}},         {"65536", {}}, {"-5060", {}},    {"2147483647", {}},
  };
  for (const auto& c : cases) {
    Settings s;
    // An empty optional leaves the key out altogether, which is not the same as an empty text. The
    // lower-case spelling also shows that key lookup ignores case.
    if (c.port) s["server:port"] = *c.port;
    const Configuration config(s);
    if (c.expected) {
      EXPECT_EQ(BindServerOptions(config).Port, *c.expected) << *c.port;
    } else {
      // Matching the whole text also rules out a conversion error, whose prefix would make the
      // strings differ, and an accepted port, which would give an empty string.
      EXPECT_EQ(PortError(config), kPortErrorMessage) << c.port.value_or("<absent>");
    }
  }
  // Pins the wording itself, since the comparisons with the constant would still pass if its text
  // changed. The check after it uses a section whose name merely begins with "Server", which must
  // not count as that section.
  EXPECT_EQ(std::string(kPortErrorMessage), "config.json \"Server:Port\" is missing or invalid");
  // No "Server" section at all.
  EXPECT_EQ(PortError(Json(R"({"ServerList": {"Enabled": true}})")), kPortErrorMessage);
}

TEST(ServerOptions, NonNumericPortIsAConversionErrorNamingTheKey) {
  // 99999999999 does not fit in 32 bits, so it fails while converting, unlike 65536 in the port
  // table, which converts first. Empty text is likewise a conversion error and not a missing port.
  for (auto text : {"abc", "", "50 60", "99999999999"}) {
    const auto message = PortError(Configuration(Settings{{"Server:Port", text}}));
    EXPECT_TRUE(message.starts_with("conversion: ")) << text << ": " << message;
    EXPECT_NE(message.find("'Server:Port'"), std::string::npos) << message;
    EXPECT_NE(message.find("Int32"), std::string::npos) << message;
  }
}

// What a host gets from a config.json that leaves a key out, and why that default matters.
TEST(RelayOptions, DefaultsOfAbsentKeys) {
  // The port is given only because binding the server options throws without one; the other keys
  // stay absent.
  const auto config = Json(R"({"Server": {"Port": 1}})");
  const auto server = BindServerOptions(config);
  const auto list = BindServerListOptions(config);
  const auto app = BindAppSettings(config);
  struct Row {
    const char* key;
    const char* why;
    bool holds;
  };
  // Each condition is evaluated while the array is built, so a bind that throws here ends the test
  // before a row is reported. Names under .invalid are reserved and never resolve, which keeps the
  // default URL from reaching a real host. The entity budget is held to a floor of 1000 as well as
  // to its constant, so lowering the constant too far fails.
  const Row rows[] = {
      {"Server:Password", "the listing claims a password only when the host set one",
       server.Password == std::nullopt},
      {"ServerList:Enabled", "a fresh server stays off the public list until its host asks",
       !list.Enabled},
      {"ServerList:Name, MaxPlayers",
       "an enabled listing without them is refused as misconfigured, not sent nameless",
       list.Name.empty() && list.MaxPlayers == 0},
      {"ServerList:PublicHost, PublicPort",
       "an enabled listing is refused rather than advertise an address nobody chose",
       list.PublicHost == std::nullopt && list.PublicPort == std::nullopt},
      {"ServerList:Gamemode", "the heartbeat carries an empty game mode, never a made-up one",
       list.Gamemode.empty()},
      {"ServerList:Description, Country", "the heartbeat sends null for them, not an empty text",
       list.Description == std::nullopt && list.Country == std::nullopt},
      {"MasterServerUrl", "nothing is posted anywhere until the host names a master server",
       app.MasterServerUrl == kDefaultMasterServerUrl &&
           app.MasterServerUrl.ends_with(".invalid/")},
      {"MasterServerApiKey", "no key is sent that the host did not give",
       app.MasterServerApiKey.empty()},
      {"Telemetry:OptOut", "the player count is reported unless the host opts out",
       !BindSelfHostedTelemetryOptions(config).OptOut},
      {"Replication:MaxGlobalEntitiesPerPlayer",
       "bounds what one client can make the server hold, yet lets a game's few per player through",
       BindReplicationOptions(config).MaxGlobalEntitiesPerPlayer ==
               kDefaultMaxGlobalEntitiesPerPlayer &&
           kDefaultMaxGlobalEntitiesPerPlayer >= 1000},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.holds) << row.key << ": " << row.why;
}

TEST(ServerOptions, PasswordEmptyIsKeptApartFromAbsent) {
  // An absent password would be nullopt, which does not compare equal to an empty string.
  EXPECT_EQ(BindServerOptions(Json(R"({"Server": {"Port": 1, "Password": ""}})")).Password, "");
  // Blanks are part of a password and are kept, whereas the port drops them.
  EXPECT_EQ(BindServerOptions(Json(R"({"server": {"port": 1, "PASSWORD": " pw "}})")).Password,
            " pw ");
}

TEST(ServerListOptions, BindsEveryKey) {
  const auto o = BindServerListOptions(Configuration(Settings{
      {"ServerList:Enabled", "TRUE"},
      {"ServerList:Name", " My server "},
      {"ServerList:Gamemode", "Coop"},
      {"ServerList:MaxPlayers", "16"},
      {"ServerList:PublicHost", "play.example.org"},
      {"ServerList:PublicPort", ""},
      {"ServerList:Description", "Hi"},
      {"ServerList:Country", "DE"},
  }));
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.Name, " My server ");
  EXPECT_EQ(o.Gamemode, "Coop");
  EXPECT_EQ(o.MaxPlayers, 16);
  EXPECT_EQ(o.PublicHost, "play.example.org");
  EXPECT_EQ(o.PublicPort, std::nullopt);  // empty text gives none
  EXPECT_EQ(o.Description, "Hi");
  EXPECT_EQ(o.Country, "DE");
  // Here the port is a JSON number and not text, and it binds to the same optional field.
  EXPECT_EQ(BindServerListOptions(Json(R"({"ServerList": {"PublicPort": 7777}})")).PublicPort,
            7777);
}

TEST(ServerListOptions, BadTypedValuesRaiseConversionErrors) {
  // Empty text is an error for a boolean, although the optional PublicPort accepts it as no value.
  EXPECT_THROW(BindServerListOptions(Configuration(Settings{{"ServerList:Enabled", ""}})),
               platform::config::ConversionError);
  EXPECT_THROW(BindServerListOptions(Configuration(Settings{{"ServerList:MaxPlayers", "ten"}})),
               platform::config::ConversionError);
  EXPECT_THROW(BindServerListOptions(Configuration(Settings{{"ServerList:PublicPort", "x"}})),
               platform::config::ConversionError);
}

TEST(AppSettings, EmptyValuesAreKeptNotDefaulted) {
  // Only an absent URL gets the default; one written as empty text stays empty.
  const auto a = BindAppSettings(Json(R"({"MasterServerUrl": "", "MasterServerApiKey": "k"})"));
  EXPECT_EQ(a.MasterServerUrl, "");
  EXPECT_EQ(a.MasterServerApiKey, "k");
}

TEST(SelfHostedTelemetryOptions, OptOut) {
  EXPECT_TRUE(BindSelfHostedTelemetryOptions(Json(R"({"Telemetry": {"OptOut": true}})")).OptOut);
  // "no" is not read as false, so a host who writes it gets an error and not a silent choice.
  EXPECT_THROW(BindSelfHostedTelemetryOptions(Configuration(Settings{{"Telemetry:OptOut", "no"}})),
               platform::config::ConversionError);
}

TEST(ReplicationOptions, GlobalEntityBudgetIsChecked) {
  // Zero is the lowest budget accepted. -1 converts but is refused as a value, while "many"
  // already fails to convert.
  EXPECT_EQ(BindReplicationOptions(Json(R"({"Replication":{"MaxGlobalEntitiesPerPlayer":0}})"))
                .MaxGlobalEntitiesPerPlayer,
            0);
  EXPECT_THROW(BindReplicationOptions(Json(R"({"Replication":{"MaxGlobalEntitiesPerPlayer":-1}})")),
               platform::config::ConfigurationError);
  EXPECT_THROW(
      BindReplicationOptions(Json(R"({"Replication":{"MaxGlobalEntitiesPerPlayer":"many"}})")),
      platform::config::ConversionError);
}

TEST(RelayOptions, BindsOnceEvenWhenAskedFromManyThreads) {
  RelayOptions options(Json(R"({"Server": {"Port": 5060}, "ServerList": {"MaxPlayers": 8}})"));
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock.
  std::vector<const ServerOptions*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads may still be
    // starting.
    threads.emplace_back([&, i] { seen[i] = &options.Server(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses mean that all callers got one bound object. The joins above make these reads
  // well ordered after the writes.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(options.Server().Port, 5060);
  EXPECT_EQ(options.ServerList().MaxPlayers, 8);
  EXPECT_FALSE(options.Telemetry().OptOut);
  EXPECT_EQ(options.App().MasterServerUrl, kDefaultMasterServerUrl);

  RelayOptions broken(Json("{}"));
  // A failed bind must not be remembered as done: the second call has to throw again and not
  // return a half-filled object.
  EXPECT_THROW(broken.Server(), platform::config::ConfigurationError);
  EXPECT_THROW(broken.Server(), platform::config::ConfigurationError);  // still unbound
  EXPECT_FALSE(broken.ServerList().Enabled);                            // other classes unaffected
}
