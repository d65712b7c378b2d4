/*
 * Maps request paths to files below a root folder and answers with their contents. The middleware
 * passes the raw path to Resolve, which decodes and checks it segment by segment before Confine
 * tests the real location on disk. The extension then selects a content type, and FileResponse
 * loads the file into memory. A path that fails to resolve or has no known type goes on to the
 * next handler.
 */
#include "platform/http/StaticFiles.h"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/http/Cookies.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/Url.h"

namespace platform::http {
namespace fs = std::filesystem;
namespace {

// Runs on decoded text, so "%2F" and "%2e%2e" are caught too. The explicit length of 3 keeps the
// NUL in the search set; a plain literal would end before it.
bool IsServableSegment(std::string_view s) {
  if (s.empty() || s.front() == '.') return false;
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Keys are lower case with their dot, as ContentTypeForFile looks them up. Keep the size equal to
// the number of rows: a spare element would have an empty key and match files without an
// extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".xml", "text/xml"},
}};

}  // namespace

StaticFileProvider::StaticFileProvider(const fs::path& root) {
  std::error_code ec;
  // Confine compares against canonical paths, so the root must be canonical as well.
  root_ = fs::canonical(root, ec);
  if (ec || !fs::is_directory(root_, ec))
    throw std::invalid_argument("static file root is not a folder: " + root.string());
}

// Resolves symlinks, then requires the root's elements to be a prefix of the result. With root
// "/srv/www", a link leading to "/etc/x" fails at "srv" against "etc". A missing file fails in
// canonical.
std::optional<fs::path> StaticFileProvider::Confine(const fs::path& candidate) const {
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compare whole path elements so that "/www" never admits "/www-other".
  auto r = root_.begin();
  auto c = real.begin();
  for (; r != root_.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return std::nullopt;
  }
  if (c == real.end()) return std::nullopt;  // the root itself
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

std::optional<fs::path> StaticFileProvider::Resolve(std::string_view rawPath) const {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  rawPath.remove_prefix(1);
  fs::path candidate = root_;
  std::size_t segments = 0;
  while (true) {
    const auto slash = rawPath.find('/');
    // Splitting comes before decoding, so an encoded slash cannot create an extra segment. A
    // trailing slash, or "/" alone, yields an empty segment and is refused.
    const auto decoded = PercentDecode(rawPath.substr(0, slash));
    if (!decoded || !IsServableSegment(*decoded) || ++segments > kMaxRouteSegments)
      return std::nullopt;
    // On POSIX, appending an operand with a leading '/' would discard the root, so the segment
    // check has to come first.
    candidate /= *decoded;
    if (slash == std::string_view::npos) break;
    rawPath.remove_prefix(slash + 1);
  }
  return Confine(candidate);
}

// The name is percent-decoded like a request path, so a literal '%' must be written "%25".
std::optional<fs::path> StaticFileProvider::ResolveRelative(std::string_view relative) const {
  std::string path;
  path.reserve(relative.size() + 1);
  path.push_back('/');
  path.append(relative);
  return Resolve(path);
}

// Only the last extension counts: "app.js.map" is looked up as ".map". The returned view refers to
// the static table and does not expire.
std::optional<std::string_view> ContentTypeForFile(const fs::path& file) {
  const std::string ext = ToLowerAscii(file.extension().string());
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

Response FileResponse(const fs::path& file, std::string_view contentType) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The limit is tested before the buffer is allocated.
  if (ec || size > kMaxStaticFileBytes) return Response::Status(404);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Response::Status(404);
  std::string body(static_cast<std::size_t>(size), '\0');
  in.read(body.data(), static_cast<std::streamsize>(size));
  // A short read, as when the file shrinks after its size was taken, gives 404 instead of a body
  // padded with NULs.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return Response::Status(404);
  auto response = Response::Text(200, std::move(body), contentType);
  const auto written = fs::last_write_time(file, ec);
  // The date is optional: failing to read it only omits the header.
  if (!ec) {
    const auto sys = std::chrono::file_clock::to_sys(written);
    response.headers.Set("Last-Modified",
                         FormatHttpDate(std::chrono::time_point_cast<std::chrono::seconds>(sys)));
  }
  return response;
}

Middleware StaticFilesMiddleware(std::shared_ptr<const StaticFileProvider> provider) {
  return [provider = std::move(provider)](Request& request, const Next& next) {
    // Routing must have set the endpoint before this runs, or files would take precedence over
    // routes.
    if (request.endpoint != nullptr || (request.method != "GET" && request.method != "HEAD"))
      return next(request);
    const auto file = provider->Resolve(request.path);
    if (!file) return next(request);
    const auto type = ContentTypeForFile(*file);
    if (!type) return next(request);
    auto response = FileResponse(*file, *type);
    // The body is dropped after the response is built, so HEAD gets the same status and headers
    // from FileResponse as GET.
    if (request.method == "HEAD") response.body.clear();
    return response;
  };
}

}  // namespace platform::http
