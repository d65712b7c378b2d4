/*
 * Runs the shared web host's once-only migration as a separate start step, and refuses a null web
 * host on construction.
 */
#include "web/host/WebDatabaseMigration.h"

#include <stdexcept>

namespace web::host {

WebDatabaseMigration::WebDatabaseMigration(std::shared_ptr<WebHostedService> web)
    : web_(std::move(web)) {
  if (!web_) throw std::invalid_argument("the database migration needs its web host");
}

void WebDatabaseMigration::StartAsync(std::stop_token) { web_->MigrateDatabase(); }

}  // namespace web::host
