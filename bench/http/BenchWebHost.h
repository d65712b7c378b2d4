#pragma once

// What the HTTP benches share: a temporary folder for a web host's state and
// a signed-in superuser's session cookie for that host.

#include <filesystem>
#include <string>

#include "web/host/WebHostedService.h"

namespace bench_http {

// A fresh folder under the system's temporary one; removed with everything in
// it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A superuser row in the host's database and the session cookie the admin
// panel would hold for it, as "name=value".
std::string SessionCookie(const web::host::WebHostedService& service,
                          const std::string& connectionString);

}  // namespace bench_http
