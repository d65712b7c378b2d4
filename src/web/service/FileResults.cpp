/*
 * Builds 200 download responses from bytes in memory or from an open file. Both FileResult
 * overloads set the length themselves and take the saved name's header from AttachmentDisposition,
 * which adds a percent-encoded copy only when the plain ASCII name had to be altered.
 */
#include "web/service/FileResults.h"

#include <fmt/format.h>

namespace web::service {

namespace {

bool IsAttrChar(unsigned char c) {
  // RFC 5987 attr-char.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view fileName) {
  std::string fallback;
  std::string encoded;
  bool plain = true;
  // Works byte by byte, so a two-byte character becomes two underscores: "é.txt" gives the
  // fallback "__.txt" and the encoded "%C3%A9.txt".
  for (char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    // A quote or backslash would end or escape the quoted string, and a line break would split the
    // header.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      fallback.push_back('_');
      plain = false;
    } else {
      fallback.push_back(ch);
    }
    if (IsAttrChar(c)) {
      encoded.push_back(ch);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // A space is encoded but leaves the name plain, so "a b.txt" needs no second form.
  if (plain) return fmt::format("attachment; filename=\"{}\"", fallback);
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

platform::http::Response FileResult(std::string bytes, std::string_view contentType,
                                    std::string_view downloadName) {
  platform::http::Response response;
  response.status = 200;
  response.headers.Set("Content-Type", std::string(contentType));
  response.headers.Set("Content-Length", std::to_string(bytes.size()));
  response.headers.Set("Content-Disposition", AttachmentDisposition(downloadName));
  response.body = std::move(bytes);
  return response;
}

platform::http::Response FileResult(std::shared_ptr<const platform::http::FileBody> file,
                                    std::string_view contentType, std::string_view downloadName) {
  // Read before the move below empties `file`, which must not be null.
  const auto size = file->Size();
  auto response = platform::http::Response::File(200, std::move(file), contentType);
  response.headers.Set("Content-Length", std::to_string(size));
  response.headers.Set("Content-Disposition", AttachmentDisposition(downloadName));
  return response;
}

}  // namespace web::service
