/*
 * Turns connection-string text into ConnectionSettings in two passes: Split cuts it into keyword
 * and value pairs, then ParseConnectionString folds each keyword's case and spacing and checks its
 * value. Pairs are applied in the order written, so a later duplicate of a stored setting replaces
 * the earlier one. An unknown keyword or bad value throws std::invalid_argument, so a misspelt
 * keyword cannot quietly leave a default in force.
 */
#include "web/db/ConnectionString.h"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace web::db {
namespace {

// A connection string longer than this is not a configuration value.
constexpr std::size_t kMaxConnectionStringLength = 64 * 1024;
// A day is 86,400,000 milliseconds, which fits the int that OpenConnection passes on as the busy
// timeout.
constexpr long long kMaxTimeoutSeconds = 24 * 60 * 60;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lower-case letters only: "Data Source", "datasource" and "DATA_SOURCE" differ
// only in spacing and case.
std::string NormalizeKeyword(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Pair {
  std::string key;
  std::string value;
};

// Each round reads one pair from pos and leaves pos after its semicolon or at the end of the text.
// Keywords keep their spelling, so that error messages can quote them as written.
std::vector<Pair> Split(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    std::size_t semi = text.find(';', pos);
    // A semicolon before the next '=' ends a segment without a value. Blank segments are skipped,
    // so "Data Source=a;;" gives one pair, while "Pooling;Mode=ReadOnly" throws.
    if (semi != std::string_view::npos && (eq == std::string_view::npos || semi < eq)) {
      if (!Trim(text.substr(pos, semi - pos)).empty()) {
        throw std::invalid_argument("Connection string: a keyword lacks its '=' and value");
      }
      pos = semi + 1;
      continue;
    }
    if (eq == std::string_view::npos) {
      if (!Trim(text.substr(pos)).empty()) {
        throw std::invalid_argument("Connection string: a keyword lacks its '=' and value");
      }
      break;
    }
    Pair pair;
    pair.key = std::string(Trim(text.substr(pos, eq - pos)));
    if (pair.key.empty()) throw std::invalid_argument("Connection string: a value has no keyword");
    pos = eq + 1;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
      // Quotes let a value hold semicolons and outer spaces: 'a;b''c' is read as a;b'c. The other
      // kind of quote is ordinary text inside.
      char quote = text[pos++];
      // A doubled quote inside a quoted value stands for one quote.
      for (;;) {
        if (pos >= text.size()) {
          throw std::invalid_argument(
              fmt::format("Connection string: the value of '{}' has no closing quote", pair.key));
        }
        if (text[pos] == quote) {
          if (pos + 1 < text.size() && text[pos + 1] == quote) {
            pair.value += quote;
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        pair.value += text[pos++];
      }
      // Only white space may stand between the closing quote and the next semicolon; otherwise the
      // rest of the value would be lost unnoticed.
      std::size_t end = text.find(';', pos);
      std::string_view rest =
          text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
      if (!Trim(rest).empty()) {
        throw std::invalid_argument(fmt::format(
            "Connection string: unexpected text after the quoted value of '{}'", pair.key));
      }
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      // An unquoted value runs to the semicolon, not to the next '=', so "Data Source=a=b" gives
      // the value "a=b".
      std::size_t end = text.find(';', pos);
      std::string_view value =
          text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
      pair.value = std::string(Trim(value));
      pos = end == std::string_view::npos ? text.size() : end + 1;
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// The value is folded like a keyword, so " TRUE " and "Yes" both pass.
bool ParseBool(const Pair& pair) {
  std::string v = NormalizeKeyword(pair.value);
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  throw std::invalid_argument(
      fmt::format("Connection string: '{}' must be True or False", pair.key));
}

// from_chars must use up the whole value: "30" gives 30,000 milliseconds, while "30s", "+30" and
// an empty value throw.
std::chrono::milliseconds ParseSeconds(const Pair& pair) {
  long long seconds = -1;
  auto [end, ec] =
      std::from_chars(pair.value.data(), pair.value.data() + pair.value.size(), seconds);
  if (ec != std::errc{} || end != pair.value.data() + pair.value.size() || seconds < 0 ||
      seconds > kMaxTimeoutSeconds) {
    throw std::invalid_argument(
        fmt::format("Connection string: '{}' must be a whole number of seconds from 0 to {}",
                    pair.key, kMaxTimeoutSeconds));
  }
  return std::chrono::seconds{seconds};
}

}  // namespace

ConnectionSettings ParseConnectionString(std::string_view text) {
  if (text.size() > kMaxConnectionStringLength) {
    throw std::invalid_argument("Connection string is too long");
  }
  // Keywords left out keep the defaults of ConnectionSettings; only the data source is required.
  ConnectionSettings settings;
  bool haveSource = false;
  for (const Pair& pair : Split(text)) {
    std::string key = NormalizeKeyword(pair.key);
    if (key == "datasource" || key == "filename") {
      settings.dataSource = pair.value;
      // An empty value counts as missing, even after an earlier good one: "Data
      // Source=a;Filename=" ends in the error below.
      haveSource = !pair.value.empty();
    } else if (key == "foreignkeys") {
      // True needs no storing, because OpenConnection turns foreign keys on for every connection.
      if (!ParseBool(pair)) {
        throw std::invalid_argument(
            "Connection string: 'Foreign Keys=False' is not supported; the schema's delete rules "
            "need them");
      }
    } else if (key == "mode") {
      std::string mode = NormalizeKeyword(pair.value);
      if (mode == "readwritecreate") {
        settings.mode = OpenMode::ReadWriteCreate;
      } else if (mode == "readwrite") {
        settings.mode = OpenMode::ReadWrite;
      } else if (mode == "readonly") {
        settings.mode = OpenMode::ReadOnly;
      } else {
        throw std::invalid_argument(
            "Connection string: 'Mode' must be ReadWriteCreate, ReadWrite or ReadOnly");
      }
    } else if (key == "defaulttimeout" || key == "commandtimeout") {
      settings.busyTimeout = ParseSeconds(pair);
    } else if (key == "recursivetriggers") {
      settings.recursiveTriggers = ParseBool(pair);
    } else if (key == "pooling") {
      ParseBool(pair);  // every request opens its own connection; nothing to pool
    } else if (key == "cache") {
      // The value is checked but stored nowhere, so it changes nothing in how the file is opened.
      std::string cache = NormalizeKeyword(pair.value);
      if (cache != "default" && cache != "private" && cache != "shared") {
        throw std::invalid_argument(
            "Connection string: 'Cache' must be Default, Private or Shared");
      }
    } else if (key == "password") {
      throw std::invalid_argument(
          "Connection string: encrypted databases ('Password') are not supported");
    } else {
      throw std::invalid_argument(fmt::format("Connection string: unknown keyword '{}'", pair.key));
    }
  }
  if (!haveSource) throw std::invalid_argument("Connection string: 'Data Source' is missing");
  return settings;
}

}  // namespace web::db
