/*
 * Turns a log event into console text and writes it to a C stream. Emit builds the text through
 * Format, which adds the time and level prefix and takes the message from RenderEscaped. That
 * helper copies the event with escaped text properties only when one of them may need it. The
 * mutex covers just the write and flush, so lines from different threads do not mix.
 */
#include "platform/logging/ConsoleSink.h"

#include <algorithm>
#include <ctime>
#include <variant>

namespace platform::logging {

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then UTF-8 bytes above 0x7F would be negative and pass the c <
    // 0x20 test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8; some terminals read U+009B as the start of an escape sequence.
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Must return true for whatever EscapeControlCharacters would change. It may say yes too often: C2
// A9 is a printable character, yet it only costs a copy with the same text.
bool NeedsEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < text.size())) return true;
  }
  return false;
}

// The event's message with every text property escaped; most events need no copy.
std::string RenderEscaped(const LogEvent& event) {
  const bool any =
      std::any_of(event.properties.begin(), event.properties.end(), [](const Property& p) {
        if (const auto* s = std::get_if<std::string>(&p.value)) return NeedsEscape(*s);
        if (const auto* t = std::get_if<ScalarText>(&p.value)) return NeedsEscape(t->text);
        return false;
      });
  if (!any) return event.Render(false);
  // Only the template and the properties are filled in, because Render reads nothing else.
  LogEvent escaped;
  escaped.messageTemplate = event.messageTemplate;
  escaped.properties.reserve(event.properties.size());
  for (const auto& p : event.properties) {
    if (const auto* s = std::get_if<std::string>(&p.value)) {
      escaped.properties.push_back({p.name, EscapeControlCharacters(*s)});
    } else if (const auto* t = std::get_if<ScalarText>(&p.value)) {
      escaped.properties.push_back({p.name, ScalarText{EscapeControlCharacters(t->text)}});
    } else {
      escaped.properties.push_back(p);
    }
  }
  return escaped.Render(false);
}

}  // namespace

std::string ConsoleSink::Format(const LogEvent& event) {
  const std::time_t t = std::chrono::system_clock::to_time_t(event.timestamp);
  std::tm local{};
  // The reentrant form fills a local buffer, which matters because Format runs before the lock is
  // taken.
  localtime_r(&t, &local);
  std::string line = fmt::format("[{:02}:{:02}:{:02} {}] ", local.tm_hour, local.tm_min,
                                 local.tm_sec, LevelU3(event.level));
  line += RenderEscaped(event);
  line += '\n';
  if (event.exception) {
    line += *event.exception;
    line += '\n';
  }
  return line;
}

void ConsoleSink::Emit(const LogEvent& event) {
  const std::string line = Format(event);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace platform::logging
