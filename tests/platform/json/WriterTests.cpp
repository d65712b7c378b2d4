/*
 * Feeds the JSON writer fixed call sequences and compares the whole text it returns, so any change
 * in escaping, separators or indentation fails a test. One shared sample goes through both
 * layouts, which ties the two expected texts to the same calls.
 */
#include <gtest/gtest.h>

#include "platform/io/Guid.h"
#include "platform/json/Writer.h"

namespace platform::json {
namespace {

void WriteSample(Writer& w) {
  w.StartObject();
  w.Name("Name");
  w.String("a<b");
  w.Name("Port");
  w.Null();
  w.Name("Count");
  w.Int(-5);
  w.Name("Big");
  // This is 2^64 - 1, the largest unsigned 64-bit value, so a path through a signed integer or a
  // double would change its digits.
  w.UInt(18446744073709551615u);
  w.Name("Flag");
  w.Bool(true);
  w.Name("Inner");
  w.StartObject();
  w.Name("List");
  w.StartArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  // An empty container stays closed on one line even when indented, with no line feed between its
  // brackets.
  w.Name("Empty");
  w.StartArray();
  w.EndArray();
  w.EndObject();
  w.Name("None");
  w.StartObject();
  w.EndObject();
  w.EndObject();
}

TEST(Writer, CompactHasNoWhiteSpace) {
  Writer w;
  WriteSample(w);
  EXPECT_EQ(w.Text(),
            R"({"Name":"a\u003Cb","Port":null,"Count":-5,"Big":18446744073709551615,"Flag":true,)"
            R"("Inner":{"List":[1,2],"Empty":[]},"None":{}})");
}

TEST(Writer, IndentedUsesTwoSpacesAndLineFeeds) {
  Writer w(Layout::Indented);
  WriteSample(w);
  EXPECT_EQ(w.Text(),
            "{\n"
            "  \"Name\": \"a\\u003Cb\",\n"
            "  \"Port\": null,\n"
            "  \"Count\": -5,\n"
            "  \"Big\": 18446744073709551615,\n"
            "  \"Flag\": true,\n"
            "  \"Inner\": {\n"
            "    \"List\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"Empty\": []\n"
            "  },\n"
            "  \"None\": {}\n"
            "}");
}

TEST(Writer, GuidIsHyphenatedLowerCase) {
  Writer w;
  // Upper-case input makes the lower-casing visible; the dereference relies on the parse
  // succeeding.
  w.Guid(*platform::io::Guid::TryParse("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_EQ(w.Text(), "\"0f8fad5b-d9cb-469f-a165-70867728950e\"");
}

TEST(Writer, TopLevelScalarsAndArrays) {
  Writer w(Layout::Indented);
  w.StartArray();
  w.String("x");
  w.StartObject();
  w.Name("A");
  w.Int(1);
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(w.Text(), "[\n  \"x\",\n  {\n    \"A\": 1\n  }\n]");
}

}  // namespace
}  // namespace platform::json
