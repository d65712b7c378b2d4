/*
 * Renders message templates and property values as text. Walk is the single template parser:
 * HoleNames uses it to list the names that a log call's values are paired with, and
 * LogEvent::Render uses it to replace holes, so both agree on what counts as a hole. Render looks
 * each name up with Find and formats the value with ValueText.
 */
#include "platform/logging/LogEvent.h"

#include <fmt/format.h>

namespace platform::logging {

std::string_view LevelU3(Level level) {
  switch (level) {
    case Level::Verbose: return "VRB";
    case Level::Debug: return "DBG";
    case Level::Information: return "INF";
    case Level::Warning: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "???";
}

// Returns the first match, so an earlier property hides a later one of the same name. The pointer
// leads into properties and is invalid once that vector reallocates.
const Value* LogEvent::Find(std::string_view name) const {
  for (const auto& p : properties) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

std::string ValueText(const Value& v, bool quoteStrings) {
  struct Visitor {
    bool quote;
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const {
      if (!quote) return s;
      std::string out = "\"";
      for (char c : s) {
        // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b". Other
        // characters, line breaks included, pass unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    std::string operator()(const ScalarText& t) const { return t.text; }
  };
  return std::visit(Visitor{quoteStrings}, v);
}

namespace {
// Visits the template: literal text and holes. `{{` and `}}` are literal braces.
template <class OnText, class OnHole>
void Walk(std::string_view t, OnText onText, OnHole onHole) {
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') {
        onText(std::string_view("{"));
        i += 2;
        continue;
      }
      const std::size_t close = t.find('}', i + 1);
      // A brace that is never closed makes the rest of the template literal text.
      if (close == std::string_view::npos) {
        onText(t.substr(i));
        return;
      }
      std::string_view inner = t.substr(i + 1, close - i - 1);
      std::string_view name = inner;
      // Reduces the hole to its bare name: {@User} gives User and {Count,5:X} gives Count.
      // Alignment and format are dropped here and have no effect on the rendered value.
      if (!name.empty() && (name.front() == '@' || name.front() == '$')) name.remove_prefix(1);
      const std::size_t colon = name.find_first_of(":,");
      if (colon != std::string_view::npos) name = name.substr(0, colon);
      onHole(name, t.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      onText(std::string_view("}"));
      i += 2;
    } else {
      // Searching from i + 1 guarantees progress when the current character is a lone closing
      // brace: a}b is delivered as a and then }b.
      const std::size_t next = t.find_first_of("{}", i + 1);
      const std::size_t end = next == std::string_view::npos ? t.size() : next;
      onText(t.substr(i, end - i));
      i = end;
    }
  }
}
}  // namespace

// The views point into messageTemplate, which must outlive them. Repeated and empty names are
// kept, since callers match values by position.
std::vector<std::string_view> HoleNames(std::string_view messageTemplate) {
  std::vector<std::string_view> names;
  Walk(messageTemplate, [](std::string_view) {}, [&](std::string_view name, std::string_view) {
    names.push_back(name);
  });
  return names;
}

std::string LogEvent::Render(bool quoteStrings) const {
  std::string out;
  out.reserve(messageTemplate.size() + 16);
  Walk(
      messageTemplate, [&](std::string_view text) { out.append(text); },
      [&](std::string_view name, std::string_view raw) {
        if (const Value* v = Find(name)) {
          // Inserted text is not walked again, so braces inside a value stay as they are.
          out.append(ValueText(*v, quoteStrings));
        } else {
          out.append(raw);
        }
      });
  return out;
}

}  // namespace platform::logging
