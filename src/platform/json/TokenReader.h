#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/Forward.h"
#include "platform/json/ReadResult.h"
#include "platform/json/Tokens.h"

namespace platform::json {

// One enumerator as the enum reader sees it.
struct EnumName {
  std::string_view name;
  std::int64_t value;
};

// Walks a TokenDocument front to back for the generic reader. Every Read*
// consumes exactly one value; on a mismatch it records the failure with the
// current path and returns false, after which the reader is abandoned.
class TokenReader {
 public:
  explicit TokenReader(const TokenDocument& doc) : doc_(doc) {}

  bool AtEnd() const { return pos_ >= doc_.tokens.size(); }
  // The current token; a Null token past the end (the document is well formed,
  // so readers only get there on a logic error).
  const Token& Peek() const;
  const Token& Next();
  std::string_view Text(const Token& t) const { return doc_.Text(t); }
  bool PeekIs(TokenKind kind) const { return !AtEnd() && Peek().kind == kind; }
  // Skips the current value whole (an object or array with all it holds).
  void SkipValue();

  void PushMember(std::string_view name);
  void PushIndex(std::size_t index);
  void Pop();
  // Records the failure at the current path; always returns false.
  bool Fail(std::string reason);
  bool Failed() const { return failure_.has_value(); }
  ReadFailure TakeFailure();

  bool ReadBool(bool& out);
  bool ReadInt64(std::int64_t& out);
  bool ReadUInt64(std::uint64_t& out);
  template <class I>
  bool ReadInteger(I& out);
  // A JSON null reads as the empty string; the caller wanting null uses optional.
  bool ReadString(std::string& out);
  bool ReadGuid(platform::io::Guid& out);
  bool ReadDateTime(DateTime& out);
  bool ReadDateTimeOffset(DateTimeOffset& out);
  // A name, comma list of names, decimal text or JSON number; `lo`/`hi` bound
  // the numeric forms to the underlying type.
  bool ReadEnum(std::span<const EnumName> names, std::int64_t lo, std::int64_t hi,
                std::int64_t& out);
  // Consumes a JSON null; false (without failing) when the token is not null.
  bool TryReadNull();

 private:
  static constexpr const char* kOutOfRange = "number does not fit the member's integer type";
  bool FailNull();
  // Fails for a token that holds no integer: a fraction or exponent, or no number at all.
  bool FailNotInteger(const Token& t);
  // The current token when it is a string; otherwise fails (telling null from
  // other kinds) and gives null.
  const Token* NonNullString(const char* expected);
  // Consumes the current token as `parsed`, or fails with `failure` when empty.
  template <class T>
  bool Accept(const std::optional<T>& parsed, T& out, const char* failure) {
    if (!parsed) return Fail(failure);
    out = *parsed;
    ++pos_;
    return true;
  }
  const TokenDocument& doc_;
  std::size_t pos_ = 0;
  std::vector<std::string> path_;
  std::optional<ReadFailure> failure_;
};

template <class I>
bool TokenReader::ReadInteger(I& out) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    if (!ReadInt64(v)) return false;
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return Fail(kOutOfRange);
    }
    out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    if (!ReadUInt64(v)) return false;
    if (v > std::numeric_limits<I>::max()) {
      return Fail(kOutOfRange);
    }
    out = static_cast<I>(v);
  }
  return true;
}

}  // namespace platform::json
