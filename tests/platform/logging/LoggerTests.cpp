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

TEST(ConsoleSink, FormatsTheConsoleLine) {
  LogEvent e;
  e.timestamp = std::chrono::system_clock::now();
  e.level = Level::Warning;
  e.messageTemplate = "Hello {Who}";
  e.properties.push_back({"Who", std::string("world")});
  e.exception = "std::runtime_error: boom";
  const std::string line = ConsoleSink::Format(e);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d WRN\] Hello world\nstd::runtime_error: boom\n)")))
      << line;
}
