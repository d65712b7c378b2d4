/*
 * Signs a superuser in without an HTTP round trip: the row goes straight into the database, is
 * read back, and its claims go to the host's own cookie sign-in.
 */
#include "BenchWebHost.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace bench_http {
namespace {

constexpr const char* kAdminGuid = "9b2f1c1e-5d0a-4c8e-8f3b-2a6d7e9c0b14";

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports a failed deletion here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string SessionCookie(const web::host::WebHostedService& service,
                          const std::string& connectionString) {
  web::db::UnitOfWork uow(web::db::ParseConnectionString(connectionString));
  web::db::UserRepository users(uow);
  users.InsertAsync(kAdminGuid, "bench", std::nullopt, true);
  const auto user = users.GetBySubjectIdAsync(kAdminGuid);
  if (!user) throw std::runtime_error("the bench administrator cannot be read back");
  platform::http::Response response;
  service.Authentication()->cookies->SignIn(
      platform::http::Request{}, response,
      platform::http::ClaimsPrincipal(web::host::BuildClaimsIdentity(*user, {})));
  const std::string header(response.headers.Get("Set-Cookie").value_or(""));
  // Keeps what precedes the attributes: "a=b; Path=/" gives "a=b". Without a ';' the whole header
  // stays, and a missing header gives an empty string.
  return header.substr(0, header.find(';'));
}

}  // namespace bench_http
