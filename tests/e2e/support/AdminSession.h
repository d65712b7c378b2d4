#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/db/ConnectionString.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/WebAuthentication.h"
#include "web/host/WebOptions.h"

namespace e2e {

// A session cookie for the user row `id` of the server installed at `root`, sealed with that
// server's own key file, as "name=value" (empty when the row cannot be read back). The server
// has no test door: the test writes what a sign-in would have written.
inline std::string SealSession(const std::filesystem::path& root, std::int64_t id) {
  web::db::UnitOfWork uow(web::db::ParseConnectionString(web::host::DefaultConnectionString(root)));
  web::db::UserRepository users(uow);
  web::db::PermissionRepository permissions(uow);
  const auto user = users.GetByIdAsync(id);
  if (!user) return {};
  web::host::WebAuthenticationOptions options;
  options.dataFolder = root / "data";
  const auto authentication = web::host::ConfigureAuthentication(options);
  platform::http::Request request;
  platform::http::Response response;
  authentication.cookies->SignIn(request, response,
                                 platform::http::ClaimsPrincipal(web::host::BuildClaimsIdentity(
                                     *user, permissions.GetPermissionsAsync(id))));
  const std::string header(response.headers.Get("Set-Cookie").value_or(""));
  return header.substr(0, header.find(';'));
}

// A superuser row in the database of the server installed at `root` and its session cookie.
inline std::string SeedAdministrator(const std::filesystem::path& root) {
  web::db::UnitOfWork uow(web::db::ParseConnectionString(web::host::DefaultConnectionString(root)));
  web::db::UserRepository users(uow);
  return SealSession(root, users.InsertAsync("e2e-operator", "Operator", std::nullopt, true));
}

// An administrator row for `subjectId` that holds `granted` alone, and its session cookie.
inline std::string SeedAdministrator(const std::filesystem::path& root,
                                     const std::string& subjectId,
                                     const std::vector<std::string>& granted) {
  web::db::UnitOfWork uow(web::db::ParseConnectionString(web::host::DefaultConnectionString(root)));
  web::db::UserRepository users(uow);
  web::db::PermissionRepository permissions(uow);
  const auto id =
      users.InsertAsync(subjectId, "Holder " + subjectId.substr(0, 4), std::nullopt, false);
  permissions.SetPermissionsAsync(id, granted);
  return SealSession(root, id);
}

}  // namespace e2e
