#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Application.h"

namespace platform::http {

inline constexpr std::uintmax_t kMaxStaticFileBytes = 64 * 1024 * 1024;

// Files below one root folder. Every path is decoded, checked segment by
// segment (no empty, "." or ".." segment, no dot-prefixed name, no encoded
// separator or NUL), then canonicalised (symlinks resolved) and confined to
// the canonical root; anything else is simply not found.
class StaticFileProvider {
 public:
  // Throws std::invalid_argument when `root` is not a folder.
  explicit StaticFileProvider(const std::filesystem::path& root);

  const std::filesystem::path& Root() const { return root_; }
  // The regular file a raw request path names, if it is servable.
  std::optional<std::filesystem::path> Resolve(std::string_view rawPath) const;
  // A file under the root by relative name (e.g. "index.html"), with the same checks.
  std::optional<std::filesystem::path> ResolveRelative(std::string_view relative) const;

 private:
  std::optional<std::filesystem::path> Confine(const std::filesystem::path& candidate) const;
  std::filesystem::path root_;
};

// The content type served for a file name's extension; none for unknown
// types, which are not served.
std::optional<std::string_view> ContentTypeForFile(const std::filesystem::path& file);

// 200 with the whole file, or 404 when it cannot be read or is too large.
Response FileResponse(const std::filesystem::path& file, std::string_view contentType);

// Serves GET and HEAD requests that no endpoint took from the provider's root.
Middleware StaticFilesMiddleware(std::shared_ptr<const StaticFileProvider> provider);

}  // namespace platform::http
