#include <gtest/gtest.h>

#include <regex>

#include "platform/logging/CaptureSink.h"
#include "platform/logging/ConsoleSink.h"

using namespace platform::logging;

TEST(Logger, RendersNamedHolesAndQuotesStringsOnlyWhenAsked) {
  ScopedCapture capture;
  Logger("RelayServer").Information("Player {PlayerId} joined {Name}", 7, std::string("bob"));
  auto events = capture->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageTemplate, "Player {PlayerId} joined {Name}");
  EXPECT_EQ(events[0].Render(false), "Player 7 joined bob");
  EXPECT_EQ(events[0].Render(true), "Player 7 joined \"bob\"");
  ASSERT_NE(events[0].Find("SourceContext"), nullptr);
}

TEST(Logger, AppliesMinimumLevelAndCategoryPrefixOverrides) {
  Pipeline::Instance().Override("Microsoft.AspNetCore", Level::Warning);
  ScopedCapture capture;
  Logger("X").Debug("hidden");
  Logger("Microsoft.AspNetCore.Routing").Information("hidden");
  Logger("Microsoft.AspNetCoreX").Information("shown");
  Logger("Microsoft.AspNetCore").Warning("shown");
  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"shown", "shown"}));
  Pipeline::Instance().Reset();
}

// Regression: a property value with a line break and terminal escapes (a
// player name from a game ticket) was written as it stood, so it could start a
// forged console line or clear the screen. Every control character inside a
// property must be escaped; the template's own text and the exception stay.
TEST(ConsoleSink, EscapesControlCharactersInsidePropertiesOnly) {
  LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = Level::Information;
  e.messageTemplate = "Ticket for {PlayerName} ({Id})";
  e.properties.push_back(
      {"PlayerName", std::string("Ann\r\n[12:00:00 ERR] forged\x1b[2J\t\x07\x7f\xc2\x9b"
                                 "31m")});
  e.properties.push_back({"Id", ScalarText{"a\nb"}});
  e.exception = "first line\nsecond line";
  const std::string line = ConsoleSink::Format(e);
  const std::string expected =
      "Ticket for Ann\\r\\n[12:00:00 ERR] forged\\x1B[2J\\t\\x07\\x7F\\u009B31m (a\\nb)\n"
      "first line\nsecond line\n";
  ASSERT_GE(line.size(), expected.size());
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // Ordinary text, including other UTF-8, is left alone.
  EXPECT_EQ(EscapeControlCharacters("Zo\xc3\xab \xc2\xa0ok"), "Zo\xc3\xab \xc2\xa0ok");
}

TEST(ConsoleSink, FormatsTheConsoleLine) {
  LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = Level::Warning;
  e.messageTemplate = "Hello {Who}";
  e.properties.push_back({"Who", std::string("world")});
  e.exception = "std::runtime_error: boom";
  const std::string line = ConsoleSink::Format(e);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d\d:\d\d:\d\d WRN\] Hello world\nstd::runtime_error: boom\n)")))
      << line;
}
