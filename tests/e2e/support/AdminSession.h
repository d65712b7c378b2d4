#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/WebAuthentication.h"
#include "web/host/WebOptions.h"

namespace e2e {

// A superuser row in the database of the server installed at `root` and a
// session cookie sealed with that server's own key file, as "name=value"
// (empty when the row cannot be read back). The server has no test door:
// the test writes what a sign-in would have written.
inline std::string SeedAdministrator(const std::filesystem::path& root) {
  web::db::UnitOfWork uow(web::db::ParseConnectionString(web::host::DefaultConnectionString(root)));
  web::db::UserRepository users(uow);
  const auto id = users.InsertAsync("e2e-operator", "Operator", std::nullopt, true);
  const auto user = users.GetByIdAsync(id);
  if (!user) return {};
  web::host::WebAuthenticationOptions options;
  options.dataFolder = root / "data";
  const auto authentication = web::host::ConfigureAuthentication(options);
  platform::http::Request request;
  platform::http::Response response;
  authentication.cookies->SignIn(
      request, response,
      platform::http::ClaimsPrincipal(web::host::BuildClaimsIdentity(*user, {})));
  const std::string header(response.headers.Get("Set-Cookie").value_or(""));
  return header.substr(0, header.find(';'));
}

}  // namespace e2e
