#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Exception.h>

#include "platform/http/IntervalGate.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/logging/Logger.h"

namespace web::routing {

// A write that failed at the disk, as its answer tells the caller what became of its data.
struct WriteFailure {
  int status = 500;
  std::string_view code;
};

// The change is in force (every later read sees it) but the disk did not confirm it: 500
// "Server.NotDurable".
WriteFailure NotDurableFailure();
// Nothing of the write is stored because the disk has no space for it: 507 "Server.DiskFull".
WriteFailure DiskFullFailure();
// Nothing of the write is stored: the disk refused it for another reason (an I/O error, a
// file-size limit): 500 "Server.WriteFailed".
WriteFailure WriteFailedFailure();
// The request's data could not be read (a read's I/O error, a database that cannot be opened):
// 500 "Server.ReadFailed". Inside a write, that write is undone as for any failed statement.
WriteFailure ReadFailedFailure();

// What a database error means for the request's data: in force but not confirmed for a commit
// whose sync failed; nothing stored for every error SQLite returned from a statement or from the
// COMMIT itself, which it rolls back (the disk's space when it names SQLITE_FULL or the errno
// under it was ENOSPC or EDQUOT); a read error for a read the disk refused or a database that
// could not be opened. None for every other error, which stays a fault of the route.
std::optional<WriteFailure> ClassifyWriteFailure(const SQLite::Exception& error);
// The same for a file the server writes itself, whose write, sync or rename failed with
// `systemErrno` before the new content took the old one's place: nothing stored.
WriteFailure ClassifyFileWriteFailure(int systemErrno);

// The error's text for the log: SQLite's message, its extended code and the errno under it.
std::string WriteFailureReason(const SQLite::Exception& error);

// The disk's failures come with every write while they last, and any caller can write: one
// line of each kind per interval, with the count of those held back since the last one.
class WriteFailureLog {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  void Report(const platform::logging::Logger& log, const platform::http::Request& request,
              const WriteFailure& failure, std::string_view reason);
  void Report(const platform::logging::Logger& log, std::string_view method, std::string_view path,
              const WriteFailure& failure, std::string_view reason);

 private:
  platform::http::IntervalGate notDurable_{kInterval};
  platform::http::IntervalGate diskFull_{kInterval};
  platform::http::IntervalGate writeFailed_{kInterval};
  platform::http::IntervalGate readFailed_{kInterval};
};

// The JSON answer of a failed write: its status and {"code": ...}.
platform::http::Response WriteFailureAnswer(const WriteFailure& failure);

}  // namespace web::routing
