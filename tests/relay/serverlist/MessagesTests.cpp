/*
 * Pins the exact JSON text that ToJson writes for the heartbeat and leave messages. Each test
 * fills a message with fixed values and compares the whole string, so member order, the two-space
 * indent, line breaks and escapes all count. The tests share nothing but a fixed id and need
 * neither network nor disk.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "relay/serverlist/ServerListMessages.h"

namespace relay::serverlist {
namespace {

using namespace std::chrono;
using masterserver::SupportedGame;

// The id's text is repeated in the expected strings below, so a change here must be made there
// too.
platform::io::Guid TestGuid() {
  return *platform::io::Guid::TryParse("0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ServerListMessages, HeartbeatWithoutOptionalTextsWritesNulls) {
  ServerListHeartbeat m{.serverUuid = TestGuid(),
                        .name = "My server",
                        .game = SupportedGame::Talvor,
                        .gamemode = "Coop",
                        .maxPlayers = 10,
                        .playerCount = 3,
                        .version = "1.2.345",
                        .host = "game.example.org",
                        .port = 7777,
                        .requiresPassword = true,
                        .description = std::nullopt,
                        .country = std::nullopt};
  // An absent optional is written as null and not left out, so the member list stays the same
  // whatever is set.
  EXPECT_EQ(ToJson(m),
            "{\n"
            "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"Name\": \"My server\",\n"
            "  \"Game\": \"Talvor\",\n"
            "  \"Gamemode\": \"Coop\",\n"
            "  \"MaxPlayers\": 10,\n"
            "  \"PlayerCount\": 3,\n"
            "  \"Version\": \"1.2.345\",\n"
            "  \"Host\": \"game.example.org\",\n"
            "  \"Port\": 7777,\n"
            "  \"RequiresPassword\": true,\n"
            "  \"Description\": null,\n"
            "  \"Country\": null\n"
            "}");
}

TEST(ServerListMessages, HeartbeatEscapesNonAsciiAndHtmlCharacters) {
  // The game is not set here, yet the expected text names Talvor: this also pins the default of
  // that member.
  ServerListHeartbeat m{.serverUuid = TestGuid(),
                        .name = "Caf\xC3\xA9 <b>&'+`\"\\",
                        .gamemode = "",
                        .maxPlayers = -1,
                        .playerCount = 0,
                        .version = "0.0.0",
                        .host = std::nullopt,
                        .port = std::nullopt,
                        .requiresPassword = false,
                        .description = std::string("a\nb\tc\x01\x7F"),
                        .country = std::string("\xF0\x9F\x98\x80")};
  EXPECT_EQ(ToJson(m),
            "{\n"
            "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"Name\": \"Caf\\u00E9 \\u003Cb\\u003E\\u0026\\u0027\\u002B\\u0060\\u0022\\\\\",\n"
            "  \"Game\": \"Talvor\",\n"
            "  \"Gamemode\": \"\",\n"
            "  \"MaxPlayers\": -1,\n"
            "  \"PlayerCount\": 0,\n"
            "  \"Version\": \"0.0.0\",\n"
            "  \"Host\": null,\n"
            "  \"Port\": null,\n"
            "  \"RequiresPassword\": false,\n"
            "  \"Description\": \"a\\nb\\tc\\u0001\\u007F\",\n"
            "  \"Country\": \"\\uD83D\\uDE00\"\n"
            "}");
}

TEST(ServerListMessages, LeaveHasExactlyUuidThenGame) {
  EXPECT_EQ(ToJson(ServerListLeave{TestGuid(), SupportedGame::Talvor}),
            "{\n"
            "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"Game\": \"Talvor\"\n"
            "}");
  // The value 7 has no name to write, so it comes out as a bare number without quotes.
  EXPECT_EQ(ToJson(ServerListLeave{TestGuid(), static_cast<SupportedGame>(7)}),
            "{\n"
            "  \"ServerUuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"Game\": 7\n"
            "}");
}

}  // namespace
}  // namespace relay::serverlist
