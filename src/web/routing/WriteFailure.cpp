#include "web/routing/WriteFailure.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/CommitRefusedError.h"
#include "web/db/GroupCommitWriter.h"

namespace web::routing {

namespace codes = web::contract::ErrorCodes;

namespace {

bool OutOfSpace(int systemErrno) { return systemErrno == ENOSPC || systemErrno == EDQUOT; }

}  // namespace

WriteFailure NotDurableFailure() { return {500, codes::ServerNotDurable}; }
WriteFailure DiskFullFailure() { return {507, codes::ServerDiskFull}; }
WriteFailure WriteFailedFailure() { return {500, codes::ServerWriteFailed}; }
WriteFailure ReadFailedFailure() { return {500, codes::ServerReadFailed}; }

std::optional<WriteFailure> ClassifyWriteFailure(const SQLite::Exception& error) {
  // The commit is in the log and visible; only its sync failed or did not end in time.
  if (dynamic_cast<const web::db::CommitNotDurableError*>(&error) != nullptr) {
    return NotDurableFailure();
  }
  const int primary = error.getErrorCode() & 0xff;
  // SQLite reports a write refused for want of space (ENOSPC on a write of the log or the file,
  // or the file at its page limit) as SQLITE_FULL and undoes the statement or the commit; the
  // filter undoes the rest.
  if (primary == SQLITE_FULL) return DiskFullFailure();
  // Any other I/O error of a statement or of the COMMIT rolls the whole transaction back: in
  // write-ahead-log mode a commit is visible only once its frames are written and the shared
  // index names them, and SQLite returns no error past that point. A quota, or no space to
  // grow the shared memory index, shows here, told only by the errno.
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN && primary != SQLITE_CORRUPT) {
    return std::nullopt;
  }
  const auto* refused = dynamic_cast<const web::db::CommitRefusedError*>(&error);
  if (refused != nullptr && OutOfSpace(refused->SystemErrno())) return DiskFullFailure();
  // A connection that cannot be opened (no descriptor left, a file it may not read) or a read
  // the disk refused: said as what it is, whether or not the request meant to write. SQLite
  // reports a read that met EIO as a damaged file system or a damaged file.
  // The extended code comes from the connection; an error raised with a code of its own
  // carries it whole.
  const int extended =
      error.getExtendedErrorCode() > 0 ? error.getExtendedErrorCode() : error.getErrorCode();
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_CORRUPT || extended == SQLITE_IOERR_READ ||
      extended == SQLITE_IOERR_SHORT_READ || extended == SQLITE_IOERR_CORRUPTFS) {
    return ReadFailedFailure();
  }
  return WriteFailedFailure();
}

WriteFailure ClassifyFileWriteFailure(int systemErrno) {
  return OutOfSpace(systemErrno) ? DiskFullFailure() : WriteFailedFailure();
}

std::string WriteFailureReason(const SQLite::Exception& error) {
  std::string reason = error.what();
  if (error.getExtendedErrorCode() > 0) {
    reason += fmt::format(" (SQLite code {})", error.getExtendedErrorCode());
  }
  const auto* refused = dynamic_cast<const web::db::CommitRefusedError*>(&error);
  if (refused != nullptr && refused->SystemErrno() != 0) {
    reason += fmt::format(": {}", std::strerror(refused->SystemErrno()));
  }
  return reason;
}

void WriteFailureLog::Report(const platform::logging::Logger& log,
                             const platform::http::Request& request, const WriteFailure& failure,
                             std::string_view reason) {
  Report(log, request.method, request.path, failure, reason);
}

void WriteFailureLog::Report(const platform::logging::Logger& log, std::string_view method,
                             std::string_view path, const WriteFailure& failure,
                             std::string_view reason) {
  const std::string why(reason);
  const std::string verb(method);
  const std::string target(path);
  if (failure.code == codes::ServerNotDurable) {
    if (const auto held = notDurable_.Take()) {
      log.Error(
          "{Method} {Path} is in force, but the disk did not confirm it ({Reason}); answering "
          "500 Server.NotDurable ({Held} more since the last report)",
          verb, target, why, *held);
    }
    return;
  }
  if (failure.code == codes::ServerDiskFull) {
    if (const auto held = diskFull_.Take()) {
      log.Error(
          "Nothing of {Method} {Path} was written: the disk is full ({Reason}); answering 507 "
          "Server.DiskFull ({Held} more since the last report)",
          verb, target, why, *held);
    }
    return;
  }
  if (failure.code == codes::ServerReadFailed) {
    if (const auto held = readFailed_.Take()) {
      log.Error(
          "{Method} {Path} failed: the database could not be read ({Reason}); answering 500 "
          "Server.ReadFailed ({Held} more since the last report)",
          verb, target, why, *held);
    }
    return;
  }
  if (const auto held = writeFailed_.Take()) {
    log.Error(
        "Nothing of {Method} {Path} was written: the disk refused the write ({Reason}); "
        "answering 500 Server.WriteFailed ({Held} more since the last report)",
        verb, target, why, *held);
  }
}

platform::http::Response WriteFailureAnswer(const WriteFailure& failure) {
  return platform::http::Response::Json(
      failure.status,
      web::contract::Write(web::contract::Error(failure.code), web::contract::Settings::WebApi));
}

}  // namespace web::routing
