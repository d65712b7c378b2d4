// Request texts that reach the HTTP layer's own parsers before any handler:
// the Cookie header, the query string, the request path (router and static
// files), a sealed session cookie and the Transfer-Encoding framing check. The first byte picks the
// parser.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/crypto/Aes256Gcm.h"
#include "platform/http/AuthenticationTicket.h"
#include "platform/http/Cookies.h"
#include "platform/http/Router.h"
#include "platform/http/StaticFiles.h"
#include "platform/http/TransferEncoding.h"
#include "platform/http/Url.h"

namespace {

platform::http::Router& Routes() {
  static platform::http::Router* router = [] {
    auto* r = new platform::http::Router();
    const auto ok = [](platform::http::Request&) { return platform::http::Response::Status(200); };
    r->Map("GET", "/api/users/{userGuid:guid}/permissions", ok)
        .Accepts({"UpdatePermissionsRequest", false});
    r->Map("GET", "/api/mods/{modId}", ok);
    r->Map("GET", "/api/save/{type:int}", ok);
    r->MapFallback("{*path:nonfile}", ok);
    r->Build();
    return r;
  }();
  return *router;
}

const platform::http::TicketProtector& Protector() {
  static const platform::http::TicketProtector protector(platform::crypto::AesKey{}, "fuzz");
  return protector;
}

const platform::http::StaticFileProvider& Files() {
  static const platform::http::StaticFileProvider provider(std::filesystem::temp_directory_path());
  return provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)platform::http::ParseCookieHeader(text);
      (void)platform::http::ParseHttpDate(text);
      break;
    case 1:
      (void)platform::http::QueryString::Parse(text).Values("limit");
      (void)platform::http::IsJsonMediaType(text);
      break;
    case 2:
      (void)Routes().Match("GET", text,
                           text.size() % 2 ? std::optional<std::string_view>(text) : std::nullopt);
      break;
    case 3:
      (void)Files().Resolve(text);
      break;
    case 4:
      (void)Protector().Unprotect(text);
      break;
    case 5: {
      // Transfer-Encoding field values as sent, split where a second field would start.
      const auto cut = text.find('\n');
      const std::string_view values[] = {text.substr(0, cut), cut == std::string_view::npos
                                                                  ? std::string_view()
                                                                  : text.substr(cut + 1)};
      (void)platform::http::TransferEncodingRefusal(10 + text.size() % 2, values,
                                                    text.size() % 3 == 0);
      break;
    }
  }
  return 0;
}
