/*
 * Reads typed values from a flat token list by moving one position forward through it. The Read
 * methods here look at the current token and advance only once they have accepted it. Callers push
 * a path segment before a nested value and pop it after success, and the first Fail joins the
 * segments into a ReadFailure that TakeFailure hands out. Nested containers are walked by the
 * caller; this code handles single values and the skipping of whole ones.
 */
#include "platform/json/TokenReader.h"

#include <charconv>

#include "platform/io/Guid.h"
#include "platform/json/DateTime.h"
#include "platform/json/Limits.h"
#include "platform/json/Naming.h"

namespace platform::json {
namespace {

// Peek and Next return references, so the token they give past the end has to outlive the call.
const Token kPastEnd{};

const char* KindText(TokenKind kind) {
  switch (kind) {
    case TokenKind::ObjectBegin:
      return "an object";
    case TokenKind::ArrayBegin:
      return "an array";
    case TokenKind::String:
      return "a string";
    case TokenKind::Int64:
    case TokenKind::UInt64:
    case TokenKind::Double:
      return "a number";
    case TokenKind::Bool:
      return "a boolean";
    case TokenKind::Null:
      return "null";
    default:
      return "an unexpected token";
  }
}

// For a number where a string belongs, this gives "expected a string, got a number".
std::string Mismatch(const char* expected, const Token& t) {
  return std::string("expected ") + expected + ", got " + KindText(t.kind);
}

// A fixed ASCII set, so the result does not depend on the locale as std::isspace would.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign then decimal digits only.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign without digits is no number.
  if (i == s.size()) return false;
  // Checking all characters first also rejects "+-5", which would otherwise pass as -5 once the
  // plus is removed.
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!IsDigit(s[k])) return false;
  }
  // std::from_chars accepts a leading minus but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow shows up in ec: "9223372036854775808" is one above int64's maximum and gives false.
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

const Token& TokenReader::Peek() const { return AtEnd() ? kPastEnd : doc_.tokens[pos_]; }

const Token& TokenReader::Next() {
  if (AtEnd()) return kPastEnd;
  return doc_.tokens[pos_++];
}

void TokenReader::SkipValue() {
  if (AtEnd()) return;
  const Token& t = doc_.tokens[pos_];
  if (t.kind == TokenKind::ObjectBegin || t.kind == TokenKind::ArrayBegin) {
    // A begin token's offset is the index of its end token. For [1,2] beginning at position 5, the
    // end token is at 8 and reading goes on at 9.
    pos_ = static_cast<std::size_t>(t.offset) + 1;
  } else {
    ++pos_;
  }
}

// Segments carry their own punctuation, so ".mods", "[2]" and ".uniqueId" only need joining after
// "$".
void TokenReader::PushMember(std::string_view name) { path_.push_back("." + std::string(name)); }

void TokenReader::PushIndex(std::size_t index) {
  path_.push_back("[" + std::to_string(index) + "]");
}

void TokenReader::Pop() {
  if (!path_.empty()) path_.pop_back();
}

bool TokenReader::Fail(std::string reason) {
  // The first failure is kept, because it was recorded with the path of the value that caused it;
  // later ones are ignored.
  if (failure_) return false;
  std::string path = "$";
  for (const auto& p : path_) path += p;
  failure_ = ReadFailure{std::move(path), std::move(reason)};
  return false;
}

// Clears the stored failure, so Failed() is false afterwards. The fallback text covers a call made
// with none recorded.
ReadFailure TokenReader::TakeFailure() {
  ReadFailure f = failure_.value_or(ReadFailure{"$", "unknown failure"});
  failure_.reset();
  return f;
}

bool TokenReader::FailNull() { return Fail("null is not allowed for this member's type"); }

bool TokenReader::TryReadNull() {
  // PeekIs is false past the end, so the Null token Peek gives there is not mistaken for a null in
  // the document.
  if (!PeekIs(TokenKind::Null)) return false;
  ++pos_;
  return true;
}

bool TokenReader::ReadBool(bool& out) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) return FailNull();
  if (t.kind != TokenKind::Bool) return Fail(Mismatch("true or false", t));
  out = t.boolean;
  ++pos_;
  return true;
}

bool TokenReader::FailNotInteger(const Token& t) {
  if (t.kind == TokenKind::Double) {
    return Fail("expected an integer number without fraction or exponent");
  }
  return Fail(Mismatch("a number", t));
}

bool TokenReader::ReadInt64(std::int64_t& out) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) return FailNull();
  // The parser reports a number as UInt64 only when it is above int64's maximum, so such a token
  // cannot fit.
  if (t.kind == TokenKind::UInt64) return Fail(kOutOfRange);
  if (t.kind != TokenKind::Int64) return FailNotInteger(t);
  out = t.int64;
  ++pos_;
  return true;
}

bool TokenReader::ReadUInt64(std::uint64_t& out) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) return FailNull();
  if (t.kind == TokenKind::UInt64) {
    out = t.uint64;
  } else if (t.kind == TokenKind::Int64) {
    // Small non-negative numbers arrive as Int64 tokens, so 5 passes through here and only
    // negative ones are refused.
    if (t.int64 < 0) return Fail(kOutOfRange);
    out = static_cast<std::uint64_t>(t.int64);
  } else {
    return FailNotInteger(t);
  }
  ++pos_;
  return true;
}

bool TokenReader::ReadString(std::string& out) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) {
    out.clear();
    ++pos_;
    return true;
  }
  if (t.kind != TokenKind::String) return Fail(Mismatch("a string", t));
  out.assign(Text(t));
  ++pos_;
  return true;
}

// Does not consume the token; Accept advances once the text has been parsed.
const Token* TokenReader::NonNullString(const char* expected) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) {
    FailNull();
    return nullptr;
  }
  if (t.kind != TokenKind::String) {
    Fail(Mismatch(expected, t));
    return nullptr;
  }
  return &t;
}

bool TokenReader::ReadGuid(platform::io::Guid& out) {
  const Token* t = NonNullString("a GUID string");
  if (t == nullptr) return false;
  const std::string_view text = Text(*t);
  // Only the hyphenated 36-character form; the parser below also takes others.
  std::optional<platform::io::Guid> g;
  // The length test comes first so that the indexed characters exist.
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
      text[23] == '-') {
    g = platform::io::Guid::TryParse(text);
  }
  return Accept(g, out, "expected a GUID of the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
}

bool TokenReader::ReadDateTime(DateTime& out) {
  const Token* t = NonNullString("an ISO 8601 date string");
  return t != nullptr &&
         Accept(ParseDateTime(Text(*t)), out, "the text is not an ISO 8601 date and time");
}

bool TokenReader::ReadDateTimeOffset(DateTimeOffset& out) {
  const Token* t = NonNullString("an ISO 8601 date string");
  return t != nullptr &&
         Accept(ParseDateTimeOffset(Text(*t)), out, "the text is not an ISO 8601 date and time");
}

bool TokenReader::ReadEnum(std::span<const EnumName> names, std::int64_t lo, std::int64_t hi,
                           std::int64_t& out) {
  const Token& t = Peek();
  if (t.kind == TokenKind::Null) return FailNull();
  if (t.kind == TokenKind::Int64 || t.kind == TokenKind::UInt64 || t.kind == TokenKind::Double) {
    // A Double is refused even when its value is whole, as in 1.0, and a UInt64 token lies above
    // any hi that an int64 can hold.
    if (t.kind != TokenKind::Int64 || t.int64 < lo || t.int64 > hi) {
      return Fail("number is not a value of the enumeration's integer type");
    }
    out = t.int64;
    ++pos_;
    return true;
  }
  if (t.kind != TokenKind::String) return Fail(Mismatch("an enumeration name", t));
  const std::string_view raw = Text(t);
  // Measured before trimming, so surrounding white space counts towards the limit.
  if (raw.size() > kMaxEnumTextBytes) return Fail("enumeration text is too long");
  const std::string_view text = Trim(raw);
  // An enumerator's name cannot begin with a digit or a sign, so such text can only be a number.
  // It is checked against lo and hi but not against the declared values.
  if (!text.empty() && (IsDigit(text[0]) || text[0] == '+' || text[0] == '-')) {
    std::int64_t v = 0;
    if (!ParseDecimal(text, v) || v < lo || v > hi) {
      return Fail("text is not a value of the enumeration's integer type");
    }
    out = v;
    ++pos_;
    return true;
  }
  // Listed names are combined bit by bit: "A, C" with A = 1 and C = 4 gives 5. A single name is
  // the same loop run once.
  std::int64_t combined = 0;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = Trim(rest.substr(0, comma));
    const EnumName* match = nullptr;
    // An exact match ends the search; until then the first match without regard to case is held.
    // With members red and Red, the text "Red" therefore selects the second.
    for (const auto& n : names) {
      if (n.name == part) {
        match = &n;
        break;
      }
      if (match == nullptr && EqualsIgnoreCase(n.name, part)) match = &n;
    }
    // An empty part fails too, which covers blank text as well as a stray comma, as in "A," or
    // "A,,B".
    if (part.empty() || match == nullptr) {
      return Fail("'" + std::string(part) + "' is not a member of the enumeration");
    }
    combined |= match->value;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  out = combined;
  ++pos_;
  return true;
}

}  // namespace platform::json
