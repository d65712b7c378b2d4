#pragma once

#include <chrono>
#include <optional>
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

// The change is in force (every later read sees it) but the log's sync failed: 500
// "Server.NotDurable". Nothing of the write is in the file because the disk is full: 507
// "Server.DiskFull". None for every other error, which stays a fault of the route.
std::optional<WriteFailure> ClassifyWriteFailure(const SQLite::Exception& error);

// The disk's failures come with every write while they last, and any caller can write: one
// line of each kind per interval, with the count of those held back since the last one.
class WriteFailureLog {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  void Report(const platform::logging::Logger& log, const platform::http::Request& request,
              const WriteFailure& failure, std::string_view reason);

 private:
  platform::http::IntervalGate notDurable_{kInterval};
  platform::http::IntervalGate diskFull_{kInterval};
};

// The JSON answer of a failed write: its status and {"code": ...}.
platform::http::Response WriteFailureAnswer(const WriteFailure& failure);

}  // namespace web::routing
