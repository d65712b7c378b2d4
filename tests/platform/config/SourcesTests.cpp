/*
 * Checks what each configuration source contributes and how BuildHostConfiguration layers them.
 * The source tests put one source into a ConfigurationBuilder, call Build and read keys back, with
 * FromJson and FromArgs as shortcuts. The host tests write real JSON files into temporary folders,
 * describe the process through HostInputs and look at which value wins. Parse and file errors
 * surface from Build as ConfigurationError.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "platform/config/HostConfiguration.h"
#include "platform/config/Sources.h"

using namespace platform::config;

namespace {

Configuration FromJson(std::string_view json) {
  ConfigurationBuilder b;
  b.Emplace<JsonTextSource>(std::string(json));
  return b.Build();
}

Configuration FromArgs(std::vector<std::string> args) {
  ConfigurationBuilder b;
  b.Emplace<CommandLineSource>(std::move(args));
  return b.Build();
}

}  // namespace

TEST(JsonSource, FlattensObjectsAndArraysWithCaseInsensitiveKeys) {
  const auto c = FromJson(R"({
    // comments and trailing commas are accepted
    "Server": { "Port": 5060, "Password": "  secret  ", },
    "Web": { "CorsOrigins": ["a", "b",], "Enabled": true, "Ratio": 1.5, "Nothing": null },
    /* block comment */
    "Empty": {},
  })");
  EXPECT_EQ(c.Get("server:port"), "5060");
  EXPECT_EQ(c.Get("SERVER:PASSWORD"), "  secret  ");
  EXPECT_EQ(c.Get("Web:CorsOrigins:0"), "a");
  EXPECT_EQ(c.Get("Web:CorsOrigins:1"), "b");
  // A JSON true is stored as the text "True", with a capital, whereas the number 5060 keeps its
  // written form.
  EXPECT_EQ(c.Get("web:enabled"), "True");
  EXPECT_EQ(c.Get("Web:Ratio"), "1.5");
  // Null and an empty object both read as no value, yet the null key still exists: ChildKeys lists
  // "Nothing" below.
  EXPECT_FALSE(c.Get("Web:Nothing").has_value());
  EXPECT_FALSE(c.Get("Empty").has_value());
  EXPECT_FALSE(c.Get("Missing").has_value());
  EXPECT_EQ(c.GetSection("SERVER").Get("port"), "5060");
  EXPECT_TRUE(c.GetSection("Absent").All().empty());
  // Children come back sorted, not in document order, where Ratio precedes Nothing. The array
  // shows up once, under its own name, not once per element.
  EXPECT_EQ(c.ChildKeys("Web"),
            (std::vector<std::string>{"CorsOrigins", "Enabled", "Nothing", "Ratio"}));
}

TEST(JsonSource, RefusesMalformedInputWithAnErrorNamingTheOrigin) {
  // Besides broken syntax, this covers well-formed JSON whose root is not an object, and "a" next
  // to "A", which are duplicates because keys ignore case.
  const std::vector<std::string_view> bad = {
      "", "{", R"({"a": })", "[1, 2]", "42", R"({"a": 1, "A": 2})", R"({"a": 1} trailing)",
  };
  for (auto json : bad) {
    ConfigurationBuilder b;
    // Emplace stays outside the try block, so the error has to come from Build. The second
    // argument is the origin name that the message must contain.
    b.Emplace<JsonTextSource>(std::string(json), "test.json");
    try {
      b.Build();
      ADD_FAILURE() << "accepted: " << json;
    } catch (const ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("test.json"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonSource, RefusesNestingBeyondTheLimit) {
  // The brackets balance and the text is valid JSON, so depth is the only reason left to refuse
  // it.
  std::string deep(200, '[');
  deep = R"({"a": )" + deep + std::string(200, ']') + "}";
  EXPECT_THROW(FromJson(deep), ConfigurationError);
}

TEST(JsonFileSource, RequiredFileMissingOrInvalidGivesAClearError) {
  TempFolder dir;
  {
    // This block must run before config.json is written further down, since it relies on the file
    // being absent.
    ConfigurationBuilder b;
    b.Emplace<JsonFileSource>(dir.Path() / "config.json", true);
    try {
      b.Build();
      FAIL();
    } catch (const ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("config.json' was not found"), std::string::npos)
          << e.what();
    }
  }
  {
    ConfigurationBuilder b;
    // With false the file is optional, and a missing one contributes no keys instead of failing.
    b.Emplace<JsonFileSource>(dir.Path() / "absent.json", false);
    EXPECT_TRUE(b.Build().All().empty());
  }
  // The required file now exists, so the next Build gets past the lookup and fails on the content.
  dir.Write("config.json", "{ not json");
  ConfigurationBuilder b;
  b.Emplace<JsonFileSource>(dir.Path() / "config.json", true);
  EXPECT_THROW(b.Build(), ConfigurationError);
}

TEST(EnvironmentSource, StripsThePrefixInAnyCaseAndTurnsDoubleUnderscoresIntoSections) {
  ConfigurationBuilder b;
  b.Emplace<EnvironmentSource>(EnvironmentMap{{"RELAY_Server__Port", "7777"},
                                              {"relay_ServerList__Name", "My server"},
                                              {"OTHER_Server__Port", "1"},
                                              {"RELAY_", "ignored"},
                                              {"RELAY_A___B", "x"}},
                               "RELAY_");
  const auto c = b.Build();
  // The OTHER_ variable would give "1" here if names without the prefix were let in.
  EXPECT_EQ(c.Get("Server:Port"), "7777");
  EXPECT_EQ(c.Get("ServerList:Name"), "My server");
  // Underscores pair up from the left: in "A___B" the first two become the colon and the third
  // stays in the name.
  EXPECT_EQ(c.Get("A:_B"), "x");
  // The bare prefix "RELAY_" leaves an empty key and is dropped, as is OTHER_, so three of the
  // five variables remain.
  EXPECT_EQ(c.All().size(), 3u);
}

TEST(CommandLineSource, AcceptsTheFourFormsAndIgnoresLooseWords) {
  const auto c = FromArgs({"--Server:Port=1", "--ServerList:Name", "two words",
                           "/Web:Enabled=false", "/Telemetry:OptOut", "true",
                           "MasterServerUrl=http://x/?a=b", "loose", "-v", "--Dangling"});
  EXPECT_EQ(c.Get("Server:Port"), "1");
  EXPECT_EQ(c.Get("ServerList:Name"), "two words");
  EXPECT_EQ(c.Get("Web:Enabled"), "false");
  EXPECT_EQ(c.Get("Telemetry:OptOut"), "true");
  // The split is at the first equals sign; later ones belong to the value.
  EXPECT_EQ(c.Get("MasterServerUrl"), "http://x/?a=b");
  // "loose" and "-v" are skipped, and "--Dangling" has no word after it to use as its value, so
  // none of the three adds a key.
  EXPECT_EQ(c.All().size(), 5u);
  // A single-dash switch that carries a value is an error, unlike the bare "-v" above, which is
  // ignored.
  EXPECT_THROW(FromArgs({"-p=1"}), ConfigurationError);
}

TEST(HostConfiguration, SourcesOverrideEachOtherInTheDocumentedOrder) {
  TempFolder exe;
  TempFolder root;
  // Each key is set by every source from some point on, so its value names
  // the highest source that set it.
  exe.Write("config.json", R"({"K1":"config","K2":"config","K3":"config","K4":"config",
                              "K5":"config","K6":"config","K7":"config","Only":"config"})");
  root.Write("appsettings.json", R"({"K3":"appsettings","K4":"appsettings","K5":"appsettings",
                                     "K6":"appsettings","K7":"appsettings"})");
  root.Write("appsettings.Production.json",
             R"({"K4":"production","K5":"production","K6":"production","K7":"production"})");
  // A decoy: the environment is Production, so this file must not be read. If it were layered on
  // top, K4 would be "staging".
  root.Write("appsettings.Staging.json", R"({"K4":"staging"})");
  HostInputs in;
  in.executableDirectory = exe.Path();
  in.contentRoot = root.Path();
  in.environment = {{"RELAY_K2", "relay"}, {"RELAY_K3", "relay"}, {"K5", "env"},
                    {"K6", "env"},         {"RELAY_K7", "relay"}, {"K7", "env"}};
  in.args = {"--K6=args", "--K1=args-host"};
  const auto hc = BuildHostConfiguration(in);
  const auto& c = hc.configuration;
  // No input names an environment, so this is the default.
  EXPECT_EQ(hc.environmentName, "Production");
  EXPECT_EQ(c.Get("Only"), "config");
  EXPECT_EQ(c.Get("K1"), "args-host");  // command line is also the highest source
  EXPECT_EQ(c.Get("K2"), "relay");
  // Prefixed variables rank above config.json, as K2 shows, but below appsettings.json, so
  // RELAY_K3 loses here.
  EXPECT_EQ(c.Get("K3"), "appsettings");
  EXPECT_EQ(c.Get("K4"), "production");
  EXPECT_EQ(c.Get("K5"), "env");
  EXPECT_EQ(c.Get("K6"), "args");
  // Unprefixed variables come after appsettings, and "RELAY_K7" is itself an
  // unprefixed variable named "RELAY_K7", so K7 comes from "K7".
  EXPECT_EQ(c.Get("K7"), "env");
}

TEST(HostConfiguration, TakesTheEnvironmentNameFromTheHostStage) {
  TempFolder exe;
  TempFolder root;
  exe.Write("config.json", R"({"Server":{"Port":1}})");
  root.Write("appsettings.Staging.json", R"({"Server":{"Port":2}})");
  root.Write("appsettings.Development.json", R"({"Server":{"Port":3}})");
  HostInputs in{exe.Path(), root.Path(), {{"RELAY_ENVIRONMENT", "Staging"}}, {}};
  auto hc = BuildHostConfiguration(in);
  EXPECT_EQ(hc.environmentName, "Staging");
  // 2 comes from the Staging file, which overrides the 1 in config.json; the Development file with
  // 3 is left unread.
  EXPECT_EQ(hc.configuration.Get("Server:Port"), "2");
  // The command line is the lowest host source, so RELAY_ENVIRONMENT wins over it.
  in.args = {"--environment", "Development"};
  EXPECT_EQ(BuildHostConfiguration(in).environmentName, "Staging");
  // With the variable gone, the --environment argument still held in args is the only name left,
  // and it now selects the Development file.
  in.environment.clear();
  hc = BuildHostConfiguration(in);
  EXPECT_EQ(hc.environmentName, "Development");
  EXPECT_EQ(hc.configuration.Get("Server:Port"), "3");
}

TEST(HostConfiguration, MissingConfigFileStopsTheBuild) {
  TempFolder exe;
  // One empty folder serves as both directories. The previous test builds without an
  // appsettings.json, so the missing config.json is what stops this build.
  HostInputs in{exe.Path(), exe.Path(), {}, {}};
  EXPECT_THROW(BuildHostConfiguration(in), ConfigurationError);
}

TEST(HostConfiguration, ExecutableDirectoryIsTheFolderOfThisTestBinary) {
  const auto dir = ExecutableDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // Tied to the name of the test executable; renaming that build target means changing this
  // string.
  EXPECT_TRUE(std::filesystem::exists(dir / "platform_config_tests"));
}
