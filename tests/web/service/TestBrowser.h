#pragma once

// A browser for sign-in tests: keeps the cookies our server sets (by name and
// path; a deletion drops them), follows no redirect by itself, and walks the
// single-sign-on login through a real authority. Header-only so that the
// end-to-end tests use the same one.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/Headers.h"
#include "platform/http/HttpClient.h"

namespace web::service::testing {

class TestBrowser {
 public:
  // `origin` is our server, e.g. "http://127.0.0.1:5000"; `authorityCa` the
  // PEM of the authority's test CA.
  TestBrowser(std::string origin, std::string authorityCa)
      : origin_(std::move(origin)), authority_(MakeAuthorityClient(std::move(authorityCa))) {}

  platform::http::ClientResponse Get(const std::string& path) { return Send("GET", path); }
  platform::http::ClientResponse Delete(const std::string& path) { return Send("DELETE", path); }
  platform::http::ClientResponse Post(const std::string& path, std::string json = {}) {
    return Send("POST", path, std::move(json));
  }
  platform::http::ClientResponse Put(const std::string& path, std::string json) {
    return Send("PUT", path, std::move(json));
  }

  // A request to our server with the cookies that apply to its path.
  platform::http::ClientResponse Send(const std::string& method, const std::string& path,
                                      std::optional<std::string> json = std::nullopt,
                                      platform::http::Headers extra = {}) {
    platform::http::ClientRequest request;
    request.method = method;
    request.url = origin_ + path;
    request.headers = std::move(extra);
    const auto cookieHeader = CookieHeader(path);
    if (!cookieHeader.empty()) request.headers.Set("Cookie", cookieHeader);
    if (json) {
      request.headers.Set("Content-Type", "application/json");
      request.body = std::move(*json);
    }
    auto response = server_.Send(request);
    Keep(response);
    return response;
  }

  // GET "/api/auth/login", the authority's authorize page, then the callback
  // it sends us to; the callback's answer (a redirect) is returned.
  platform::http::ClientResponse SignIn() {
    const auto login = Get("/api/auth/login");
    if (login.status != 302) throw std::runtime_error("login did not redirect");
    return FollowAuthority(std::string(*login.headers.Get("Location")));
  }

  // The authority's answer to an authorize address, then the callback on our server.
  platform::http::ClientResponse FollowAuthority(const std::string& authorizeUrl) {
    const auto authorize = authority_.Get(authorizeUrl);
    const auto location = authorize.headers.Get("Location");
    if (authorize.status != 302 || !location) {
      throw std::runtime_error("the authority did not redirect: " + authorize.body);
    }
    const std::string callback(*location);
    if (callback.rfind(origin_, 0) != 0)
      throw std::runtime_error("callback elsewhere: " + callback);
    return Get(callback.substr(origin_.size()));
  }

  std::optional<std::string> Cookie(const std::string& name) const {
    const auto it = cookies_.find(name);
    if (it == cookies_.end()) return std::nullopt;
    return it->second.value;
  }
  void SetCookie(const std::string& name, std::string value, std::string path = "/") {
    cookies_[name] = {std::move(value), std::move(path)};
  }
  void DropCookie(const std::string& name) { cookies_.erase(name); }
  const std::string& Origin() const { return origin_; }
  // A redirect's target, or a text that says there was none.
  static std::string Location(const platform::http::ClientResponse& response) {
    const auto location = response.headers.Get("Location");
    return location ? std::string(*location) : std::string("<no Location>");
  }

 private:
  struct Stored {
    std::string value;
    std::string path;
  };

  static platform::http::HttpClient MakeAuthorityClient(std::string ca) {
    platform::http::HttpClientOptions options;
    options.caBundlePath = std::move(ca);
    return platform::http::HttpClient(options);
  }

  std::string CookieHeader(std::string_view path) const {
    std::string header;
    for (const auto& [name, cookie] : cookies_) {
      if (path.rfind(cookie.path, 0) != 0) continue;
      if (!header.empty()) header += "; ";
      header += name + "=" + cookie.value;
    }
    return header;
  }

  void Keep(const platform::http::ClientResponse& response) {
    for (const auto field : response.headers.GetAll("Set-Cookie")) {
      const std::string text(field);
      const auto eq = text.find('=');
      const auto semi = text.find(';');
      if (eq == std::string::npos || eq > semi) continue;
      const std::string name = text.substr(0, eq);
      const std::string value =
          text.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
      std::string path = "/";
      bool deleted = value.empty();
      std::string_view rest =
          semi == std::string::npos ? std::string_view{} : std::string_view(text).substr(semi + 1);
      while (!rest.empty()) {
        const auto next = rest.find(';');
        auto attribute = platform::http::TrimWhitespace(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        if (platform::http::StartsWithIgnoreCase(attribute, "path="))
          path = std::string(attribute.substr(5));
        if (platform::http::EqualsIgnoreCase(attribute, "max-age=0")) deleted = true;
        if (platform::http::StartsWithIgnoreCase(attribute, "expires=Thu, 01 Jan 1970"))
          deleted = true;
      }
      if (deleted) {
        cookies_.erase(name);
      } else {
        cookies_[name] = {value, path};
      }
    }
  }

  std::string origin_;
  platform::http::HttpClient server_;
  platform::http::HttpClient authority_;
  std::map<std::string, Stored> cookies_;
};

}  // namespace web::service::testing
