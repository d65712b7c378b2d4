/*
 * Flattens JSON text into a token list and one shared string buffer, using Boost.JSON's event
 * parser. Tokenize checks the size, then hands the text over in a single call; the parser calls
 * TokenHandler for each piece of syntax, and the handler appends to the caller's TokenDocument.
 * Begin and End link the two ends of a container, while Part and Finish collect the text of keys
 * and strings. The document is emptied at the start and again on failure, so a failed call leaves
 * no partial tokens behind.
 */
#include "platform/json/Tokens.h"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "platform/json/Limits.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

// The parser constructs this from the document and calls the on_ methods, whose names and
// signatures basic_parser prescribes. They return true to let parsing go on.
class TokenHandler {
 public:
  // An object, array or string cannot have more members or bytes than the document has bytes, so
  // the size check in Tokenize is the limit that takes effect.
  static constexpr std::size_t max_object_size = kMaxDocumentBytes;
  static constexpr std::size_t max_array_size = kMaxDocumentBytes;
  static constexpr std::size_t max_key_size = kMaxDocumentBytes;
  static constexpr std::size_t max_string_size = kMaxDocumentBytes;

  explicit TokenHandler(TokenDocument& doc) : doc_(doc) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return Begin(TokenKind::ObjectBegin); }
  bool on_object_end(std::size_t, bj::error_code&) { return End(TokenKind::ObjectEnd); }
  bool on_array_begin(bj::error_code&) { return Begin(TokenKind::ArrayBegin); }
  bool on_array_end(std::size_t, bj::error_code&) { return End(TokenKind::ArrayEnd); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return Part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return Finish(s, TokenKind::Key); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return Part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    return Finish(s, TokenKind::String);
  }

  // The digits can be ignored, since the closing number callback delivers the converted value.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) {
    Token t;
    t.kind = TokenKind::Int64;
    t.int64 = v;
    doc_.tokens.push_back(t);
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    Token t;
    t.kind = TokenKind::UInt64;
    t.uint64 = v;
    doc_.tokens.push_back(t);
    return true;
  }
  bool on_double(double v, bj::string_view, bj::error_code&) {
    Token t;
    t.kind = TokenKind::Double;
    t.number = v;
    doc_.tokens.push_back(t);
    return true;
  }
  bool on_bool(bool v, bj::error_code&) {
    Token t;
    t.kind = TokenKind::Bool;
    t.boolean = v;
    doc_.tokens.push_back(t);
    return true;
  }
  bool on_null(bj::error_code&) {
    // A default Token already has kind Null.
    doc_.tokens.push_back(Token{});
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool Begin(TokenKind kind) {
    // The index is stored, not a pointer, because tokens may reallocate as it grows. Indices and
    // string offsets are 32 bits wide, so kMaxDocumentBytes must keep both within that range.
    open_.push_back(static_cast<std::uint32_t>(doc_.tokens.size()));
    Token t;
    t.kind = kind;
    doc_.tokens.push_back(t);
    return true;
  }
  bool End(TokenKind kind) {
    // Taken before the push, so it is the index the end token will get. For [1] the tokens are at
    // 0, 1 and 2, and token 0 receives offset 2.
    const std::uint32_t end = static_cast<std::uint32_t>(doc_.tokens.size());
    doc_.tokens[open_.back()].offset = end;
    open_.pop_back();
    Token t;
    t.kind = kind;
    doc_.tokens.push_back(t);
    return true;
  }
  bool Part(bj::string_view s) {
    // Text may arrive in several pieces; only the first one fixes where it starts.
    if (!inPart_) {
      partStart_ = doc_.strings.size();
      inPart_ = true;
    }
    doc_.strings.append(s.data(), s.size());
    return true;
  }
  // The last or only piece. With the buffer at 10 bytes, a part of 3 and a final piece of 2 give
  // offset 10 and length 5. Clearing inPart_ lets the next key or string set its own start.
  bool Finish(bj::string_view s, TokenKind kind) {
    if (!inPart_) partStart_ = doc_.strings.size();
    inPart_ = false;
    doc_.strings.append(s.data(), s.size());
    Token t;
    t.kind = kind;
    t.offset = static_cast<std::uint32_t>(partStart_);
    t.length = static_cast<std::uint32_t>(doc_.strings.size() - partStart_);
    doc_.tokens.push_back(t);
    return true;
  }

  TokenDocument& doc_;
  std::vector<std::uint32_t> open_;
  std::size_t partStart_ = 0;
  bool inPart_ = false;
};

}  // namespace

std::string_view StripUtf8Bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // substr shortens the count for text under three bytes, so empty input is simply returned.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

bool Tokenize(std::string_view text, TokenDocument& doc, std::string& error) {
  doc.tokens.clear();
  doc.strings.clear();
  if (text.size() > kMaxDocumentBytes) {
    error = fmt::format("document of {} bytes exceeds the limit of {} bytes", text.size(),
                        kMaxDocumentBytes);
    return false;
  }
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  bj::basic_parser<TokenHandler> parser(options, doc);
  bj::error_code ec;
  // The false says that no more input follows, so a document cut short is an error and not a
  // pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser can stop after one complete value without an error; for "{} x" it leaves the x
  // unread, which is turned into a failure here.
  if (!ec && (!parser.done() || used != text.size())) ec = bj::error::extra_data;
  if (ec) {
    error = fmt::format("invalid JSON at byte {}: {}", used, ec.message());
    doc.tokens.clear();
    doc.strings.clear();
    return false;
  }
  return true;
}

}  // namespace platform::json
