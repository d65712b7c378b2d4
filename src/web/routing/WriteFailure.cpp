#include "web/routing/WriteFailure.h"

#include <string>

#include <sqlite3.h>

#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/GroupCommitWriter.h"

namespace web::routing {

namespace codes = web::contract::ErrorCodes;

std::optional<WriteFailure> ClassifyWriteFailure(const SQLite::Exception& error) {
  if (dynamic_cast<const web::db::CommitNotDurableError*>(&error) != nullptr) {
    return WriteFailure{500, codes::ServerNotDurable};
  }
  // SQLite reports a write refused for want of space (ENOSPC, or the file at its page limit)
  // as SQLITE_FULL and undoes the statement or the commit; the filter undoes the rest.
  if ((error.getErrorCode() & 0xff) == SQLITE_FULL) return WriteFailure{507, codes::ServerDiskFull};
  return std::nullopt;
}

void WriteFailureLog::Report(const platform::logging::Logger& log,
                             const platform::http::Request& request, const WriteFailure& failure,
                             std::string_view reason) {
  const std::string why(reason);
  if (failure.code == codes::ServerNotDurable) {
    if (const auto held = notDurable_.Take()) {
      log.Error(
          "{Method} {Path} is in force, but the disk did not confirm it ({Reason}); answering "
          "500 Server.NotDurable ({Held} more since the last report)",
          request.method, request.path, why, *held);
    }
    return;
  }
  if (const auto held = diskFull_.Take()) {
    log.Error(
        "Nothing of {Method} {Path} was written: the disk is full ({Reason}); answering 507 "
        "Server.DiskFull ({Held} more since the last report)",
        request.method, request.path, why, *held);
  }
}

platform::http::Response WriteFailureAnswer(const WriteFailure& failure) {
  return platform::http::Response::Json(
      failure.status,
      web::contract::Write(web::contract::Error(failure.code), web::contract::Settings::WebApi));
}

}  // namespace web::routing
