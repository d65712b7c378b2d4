/*
 * Loads the server uuid from a real folder under the temp directory and checks both the returned
 * Guid and what is left on disk. Before loading, a test puts text, a folder or nothing at the uuid
 * file's path. Load builds a new SelfHostedServerIdentity on each call, so two calls in one test
 * act like two starts of the server. Log events are captured for the whole test, so silence can be
 * checked as well as a warning.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/logging/CaptureSink.h"
#include "relay/masterserver/SelfHostedServerIdentity.h"

namespace relay::masterserver {
namespace {

namespace fs = std::filesystem;

// The lookup is by template, so this must match the logged text with its placeholders unfilled.
constexpr const char* kWarning =
    "Could not persist the self-hosted server uuid at {Path}; using ephemeral uuid {ServerUuid} "
    "for this run.";

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("identity-" + platform::io::Guid::NewGuid().ToStringN());
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path File() const { return base_ / "data" / "serverlist-uuid"; }
  void Write(const std::string& text) {
    fs::create_directories(base_ / "data");
    std::ofstream(File(), std::ios::binary) << text;
  }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    // Stream buffer iterators skip no whitespace, so line ends and a byte order mark compare
    // exactly. A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  platform::io::Guid Load() {
    return SelfHostedServerIdentity(platform::logging::Logger("Identity"), base_).ServerUuid();
  }

  fs::path base_;
  platform::logging::ScopedCapture capture_;
};

TEST_F(IdentityTest, ValidFilesAreAcceptedAndNeverRewritten) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& text :
       {"  " + guid + "\r\n", std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), "{" + guid + "}",
        "(" + guid + ")", std::string("0f8fad5bd9cb469fa16570867728950e"), "\xEF\xBB\xBF" + guid,
        std::string("{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}")}) {
    SCOPED_TRACE(text);
    Write(text);
    EXPECT_EQ(Load().ToString(), guid);
    EXPECT_EQ(Read(), text);
  }
  EXPECT_TRUE(capture_->Events().empty());
}

TEST_F(IdentityTest, MissingFolderOrInvalidTextGetsANewLowerCaseGuidSilently) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const auto created = Load();
  EXPECT_TRUE(fs::is_directory(base_ / "data"));
  EXPECT_TRUE(std::regex_match(Read(), form));
  EXPECT_EQ(Read(), created.ToString());
  // The same folder keeps the same identity.
  EXPECT_EQ(Load(), created);

  // The last text is one digit short: its final group has 11 digits where the form needs 12.
  for (const char* text : {"", "   ", "not a guid", "0f8fad5b-d9cb-469f-a165-70867728950"}) {
    SCOPED_TRACE(text);
    Write(text);
    const auto fresh = Load();
    EXPECT_NE(fresh, created);
    EXPECT_TRUE(std::regex_match(Read(), form));
    EXPECT_EQ(Read(), fresh.ToString());
  }
  EXPECT_TRUE(capture_->Events().empty());
}

TEST_F(IdentityTest, UnwritablePlaceFallsBackToAnEphemeralGuidWithOneWarning) {
  // A folder where the file should be: neither readable as a file nor writable.
  fs::create_directories(File());
  const auto first = Load();
  const auto events = capture_->WithTemplate(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, platform::logging::Level::Warning);
  EXPECT_TRUE(events[0].exception.has_value());
  EXPECT_EQ(std::get<std::string>(*events[0].Find("Path")), File().string());
  EXPECT_EQ(std::get<std::string>(*events[0].Find("ServerUuid")), first.ToString());
  EXPECT_TRUE(fs::is_directory(File()));
  // Nothing could be stored, so a second load has no uuid to find and makes another.
  EXPECT_NE(Load(), first);
}

TEST_F(IdentityTest, DataFolderThatCannotBeCreatedFailsConstruction) {
  // A file now holds the folder's name. Unlike an unwritable uuid file, this has no ephemeral
  // fallback: the error reaches the caller.
  std::ofstream(base_ / "data") << "a file, not a folder";
  EXPECT_THROW(Load(), std::exception);
}

}  // namespace
}  // namespace relay::masterserver
