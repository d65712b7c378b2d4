/*
 * Builds indented JSON text piece by piece in one string. Each value passes BeforeValue, which
 * accepts it only after a property name or as the single root, and PropertyName places the commas
 * and line breaks. The stack of open objects gives both the indent depth and whether a comma is
 * due. Calls in the wrong order throw std::logic_error, and Take hands out the text only once
 * every object is closed.
 */
#include "relay/masterserver/MasterServerJson.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace relay::masterserver {
namespace {

constexpr std::string_view kIndent = "  ";
constexpr char32_t kReplacement = 0xFFFD;

void AppendEscape(std::string& out, char32_t unit) {
  out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(unit));
}

// Decodes one UTF-8 sequence at `i`; moves `i` past it. Malformed input yields U+FFFD for
// the first byte only, so decoding always advances.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It catches overlong forms: C0 80 decodes to 0,
  // which is below 0x80, so it is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is given up here, so a good character after it survives: E2 28 gives
    // U+FFFD and then "(".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

bool IsHtmlSensitive(char32_t c) {
  return c == '<' || c == '>' || c == '&' || c == '\'' || c == '+' || c == '`';
}

}  // namespace

std::string JsonQuote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = DecodeUtf8(utf8, i);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c == '"' || c < 0x20 || c == 0x7F || IsHtmlSensitive(c)) {
      AppendEscape(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair. For U+1F600, v is 0xF600, which gives
      // D83D from the upper bits and DE00 from the lower ten.
      const char32_t v = c - 0x10000;
      AppendEscape(out, 0xD800 + (v >> 10));
      AppendEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendEscape(out, c);
    }
  }
  out += '"';
  return out;
}

std::string FormatUtcDateTime(std::chrono::system_clock::time_point value) {
  using namespace std::chrono;
  // The contract's resolution is 100 ns.
  using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Rounding down, not toward zero, keeps the fraction from going negative for times before 1970.
  const auto ticks = floor<Ticks>(value.time_since_epoch());
  const auto secs = floor<seconds>(ticks);
  auto fraction = (ticks - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) throw std::out_of_range("time stamp outside the calendar");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    // Padding to seven digits keeps the leading zeros: 500,000 ticks give "0500000" and end as
    // ".05". The fraction is not zero here, so the trimming loop stops at a digit.
    std::string digits = fmt::format("{:07}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += "+00:00";
  return out;
}

void MasterServerJsonWriter::NewLine() {
  out_ += '\n';
  for (std::size_t i = 0; i < hasMembers_.size(); ++i) out_ += kIndent;
}

// Uses up the pending name if there is one. Otherwise the value has to be the root, so no object
// may be open and nothing may have been written.
void MasterServerJsonWriter::BeforeValue() {
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (!hasMembers_.empty()) throw std::logic_error("a value inside an object needs a name");
  if (!out_.empty()) throw std::logic_error("a document has one root value");
}

void MasterServerJsonWriter::StartObject() {
  BeforeValue();
  out_ += '{';
  hasMembers_.push_back(false);
}

void MasterServerJsonWriter::EndObject() {
  if (hasMembers_.empty() || afterName_) throw std::logic_error("no object to end");
  const bool had = hasMembers_.back();
  // Popped before the line break, so the closing brace is indented like the line that opened the
  // object. An object without properties stays on one line as "{}".
  hasMembers_.pop_back();
  if (had) NewLine();
  out_ += '}';
}

void MasterServerJsonWriter::PropertyName(std::string_view name) {
  if (hasMembers_.empty() || afterName_) throw std::logic_error("a name belongs in an object");
  if (hasMembers_.back()) out_ += ',';
  hasMembers_.back() = true;
  NewLine();
  out_ += JsonQuote(name);
  out_ += ": ";
  afterName_ = true;
}

void MasterServerJsonWriter::String(std::string_view utf8) {
  BeforeValue();
  out_ += JsonQuote(utf8);
}

void MasterServerJsonWriter::Number(std::int64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
}

void MasterServerJsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void MasterServerJsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void MasterServerJsonWriter::Guid(const platform::io::Guid& value) {
  BeforeValue();
  out_ += '"';
  out_ += value.ToString();
  out_ += '"';
}

void MasterServerJsonWriter::DateTime(std::chrono::system_clock::time_point value) {
  BeforeValue();
  out_ += '"';
  out_ += FormatUtcDateTime(value);
  out_ += '"';
}

std::string MasterServerJsonWriter::Take() {
  if (!hasMembers_.empty() || afterName_) throw std::logic_error("document not complete");
  std::string done = std::move(out_);
  // A moved-from string has no guaranteed content. Clearing it lets BeforeValue accept a new root.
  out_.clear();
  return done;
}

}  // namespace relay::masterserver
