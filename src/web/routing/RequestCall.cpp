/*
 * Decodes request bodies to UTF-8, binds route and query values to typed arguments, and runs a
 * handler inside a transaction. Binding goes from Texts, which picks the path or the query,
 * through JoinValues to a parser. A failure does not stop the binding: it sets failed_ and yields
 * a default, so later arguments are still bound and reported unless the reporter throws. All
 * arguments must therefore be bound before the handler is run, since that is when failed_ is
 * turned into a 400.
 */
#include "web/routing/RequestCall.h"

#include <algorithm>
#include <stdexcept>

#include "web/db/TransactionFilter.h"

namespace web::routing {
namespace http = platform::http;
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Walks the parameters after each semicolon and returns the first charset, lowercased and without
// quotes or blanks. For example, application/json; Charset="UTF-8" gives utf-8. Without such a
// parameter the result is none.
std::optional<std::string> Charset(std::string_view contentType) {
  std::size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string_view::npos) {
    // Stepping past the semicolon before any continue is what lets the loop advance.
    ++pos;
    std::string_view parameter = contentType.substr(pos);
    parameter = parameter.substr(0, parameter.find(';'));
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(parameter.substr(0, eq));
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    if (key != "charset") continue;
    std::string value(parameter.substr(eq + 1));
    value.erase(std::remove_if(value.begin(), value.end(),
                               [](char c) { return c == ' ' || c == '"' || c == '\t'; }),
                value.end());
    return Lower(value);
  }
  return std::nullopt;
}

// Expects a valid code point: the callers replace surrogates and values above 0x10FFFF beforehand.
// Each branch puts the high bits in the lead byte and six bits in each following byte, so 0xE9
// becomes C3 A9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unpaired surrogates become U+FFFD, which the JSON reader then sees as text.
std::string FromUtf16(std::string_view bytes, bool bigEndian) {
  // A byte order mark overrides the order the character set named, and is removed so that it does
  // not reach the JSON text.
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      bigEndian = false;
      bytes.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      bigEndian = true;
      bytes.remove_prefix(2);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8) | b : (b << 8) | a;
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    // A high surrogate needs two more whole bytes behind it to form a pair. One cut off at the end
    // of the body falls to the next branch and is replaced.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // and the extra step of two skips the low half. When the second unit is no low surrogate,
        // it is not skipped and is decoded on its own next.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  // A leftover odd byte cannot form a unit, so it becomes one replacement character instead of
  // vanishing silently.
  if (bytes.size() % 2 != 0) AppendUtf8(out, 0xFFFD);
  return out;
}

// Same scheme as FromUtf16 with four-byte units: a byte order mark wins over the given order, and
// one to three leftover bytes become a single U+FFFD.
std::string FromUtf32(std::string_view bytes, bool bigEndian) {
  if (bytes.size() >= 4) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
      bigEndian = false;
      bytes.remove_prefix(4);
    } else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
      bigEndian = true;
      bytes.remove_prefix(4);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Reads the most significant byte first in either order. Little-endian 41 00 00 00 is
      // visited from its last byte to its first and gives 0x41.
      const auto byte = static_cast<unsigned char>(bytes[bigEndian ? i + k : i + 3 - k]);
      cp = (cp << 8) | byte;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  if (bytes.size() % 4 != 0) AppendUtf8(out, 0xFFFD);
  return out;
}

std::string FromLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // In ISO-8859-1 the byte value is the code point. Without the unsigned cast a signed char such
  // as 0xE9 would be sign-extended into a huge number.
  for (const char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::optional<std::string> DecodeBodyText(const std::string& body,
                                          std::optional<std::string_view> contentType) {
  const auto charset = contentType ? Charset(*contentType) : std::nullopt;
  // US-ASCII is a subset of UTF-8, so these bodies are returned as they are, with no check that
  // the bytes are well formed.
  if (!charset || *charset == "utf-8" || *charset == "utf8" || *charset == "us-ascii" ||
      *charset == "ascii")
    return body;
  if (*charset == "utf-16" || *charset == "utf-16le" || *charset == "unicode")
    return FromUtf16(body, false);
  if (*charset == "utf-16be" || *charset == "unicodefffe") return FromUtf16(body, true);
  if (*charset == "utf-32" || *charset == "utf-32le") return FromUtf32(body, false);
  if (*charset == "utf-32be") return FromUtf32(body, true);
  if (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "iso_8859-1")
    return FromLatin1(body);
  return std::nullopt;
}

bool NamesRouteParameter(const std::vector<std::string>& routeParameters, std::string_view name) {
  return std::any_of(routeParameters.begin(), routeParameters.end(),
                     [&](const std::string& p) { return Lower(p) == Lower(name); });
}

// Returns the raw values for a name. A route parameter is looked up in the path alone, so a query
// value of the same name cannot replace it.
std::vector<std::string> RequestCall::Texts(std::string_view name) {
  if (NamesRouteParameter(routeParameters_, name)) {
    const auto value = request_.RouteValue(name);
    if (!value) return {};
    return {std::string(*value)};
  }
  // The query is parsed on first use and kept for the request's other parameters.
  if (!query_) query_ = http::QueryString::Parse(request_.query);
  // A value whose escape cannot be decoded is not the same as no value: read
  // as absent, "?search=zz%ZZ" would list everything and "?limit=%ZZ" would
  // quietly take the default.
  if (query_->IsMalformed(name)) {
    failed_ = true;
    return {};
  }
  return query_->Values(name);
}

platform::io::Guid RequestCall::RequiredGuid(std::string_view name) {
  const auto text = JoinValues(Texts(name));
  if (!text) {
    failed_ = true;
    reporter_.RequiredParameterNotProvided("Guid", name, kRouteOrQuerySource);
    return {};
  }
  const auto value = ParseGuid(*text);
  if (!value) {
    // An empty value, as in "?id=", is neither reported nor counted as a failure: the handler gets
    // the default Guid. Only text that is present and unparsable fails.
    if (!text->empty()) {
      reporter_.ParameterBindingFailed("Guid", name, *text);
      failed_ = true;
    }
    return {};
  }
  return *value;
}

// Empty text is a valid value here; only an absent one fails.
std::string RequestCall::RequiredText(std::string_view name) {
  auto text = JoinValues(Texts(name));
  if (!text) {
    failed_ = true;
    reporter_.RequiredParameterNotProvided("string", name, kRouteOrQuerySource);
    return {};
  }
  return std::move(*text);
}

// Works on plain integers so that the RequiredEnum template stays a thin cast. As with
// RequiredGuid, empty text gives none without a failure, which the template turns into E{}.
std::optional<std::int64_t> RequestCall::RequiredEnumValue(
    std::string_view name, std::string_view typeText,
    std::span<const platform::json::EnumName> members) {
  const auto text = JoinValues(Texts(name));
  if (!text) {
    failed_ = true;
    reporter_.RequiredParameterNotProvided(typeText, name, kRouteOrQuerySource);
    return std::nullopt;
  }
  const auto value = ParseEnumeration(*text, members);
  if (!value && !text->empty()) {
    reporter_.ParameterBindingFailed(typeText, name, *text);
    failed_ = true;
  }
  return value;
}

std::optional<std::int64_t> RequestCall::OptionalEnumValue(
    std::string_view name, std::span<const platform::json::EnumName> members) {
  const auto text = JoinValues(Texts(name));
  if (!text || text->empty()) return std::nullopt;
  const auto value = ParseEnumeration(*text, members);
  // Sets the flag without telling the reporter, so a bad optional value ends in a 400 even though
  // the caller receives its fallback.
  if (!value) failed_ = true;
  return value;
}

// The fallback also comes back for unparsable text, so the returned number alone does not tell
// whether binding succeeded.
std::int32_t RequestCall::OptionalInt32(std::string_view name, std::int32_t fallback) {
  return OptionalNullableInt32(name).value_or(fallback);
}

std::optional<std::int32_t> RequestCall::OptionalNullableInt32(std::string_view name) {
  const auto text = JoinValues(Texts(name));
  if (!text || text->empty()) return std::nullopt;
  const auto value = ParseInt32(*text);
  if (!value) failed_ = true;
  return value;
}

bool RequestCall::OptionalBoolean(std::string_view name, bool fallback) {
  const auto text = JoinValues(Texts(name));
  if (!text || text->empty()) return fallback;
  const auto value = ParseBoolean(*text);
  if (!value) failed_ = true;
  return value.value_or(fallback);
}

// No parsing can fail here, but an undecodable escape still sets the flag inside Texts. Empty text
// is passed on, not treated as absent.
std::optional<std::string> RequestCall::OptionalText(std::string_view name) {
  return JoinValues(Texts(name));
}

http::Response RequestCall::Required(HandlerResult result) {
  if (!result) throw std::logic_error(std::string(kNullResultMessage));
  return std::move(*result);
}

// Counterpart of the unfiltered path in Run, with the same 400 for failed binding and the same
// Required check on the handler's result.
http::Response RequestCall::RunInTransaction(const std::function<HandlerResult()>& handler) {
  if (failed_) status_ = 400;
  // The filter runs around a skipped handler too: a binding failure commits
  // an empty transaction and answers the status alone.
  // The answer is kept apart from the commit, so that a commit that fails once the answer is
  // made can still be told in the route's own form (a page's redirect keeps its cookies).
  web::db::TransactionFilter::InvokeAsync(unitOfWork_, [&] {
    // If the handler throws or gives no response, the assignment never happens and answered_ stays
    // empty, so TakeAnswered has nothing to offer.
    answered_ = status_ == 400 ? http::Response::Status(400) : Required(handler());
  });
  // Relies on InvokeAsync having run the lambda before it returns. The exchange empties answered_
  // on success; if the commit throws, this line is skipped and the answer stays for TakeAnswered.
  return std::move(*std::exchange(answered_, std::nullopt));
}

}  // namespace web::routing
