#pragma once

// A connection's file body; not a public header of this layer.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/http/FileBody.h"
#include "platform/http/HttpSessionLink.h"
#include "platform/http/Response.h"
#include "platform/logging/Logger.h"

namespace platform::http::detail {

// Sends a response whose body is an open file: the head with the file's
// length, then the file from disk in bounded chunks, one write at a time.
class SessionFileWriter {
 public:
  SessionFileWriter(SessionLink& link, const platform::logging::Logger& log)
      : link_(link), log_(log) {}

  // In the request's HTTP `version`; the head alone when `headOnly` (a HEAD
  // request). The exchange ends (the connection kept for the next request
  // when `keep`) once the whole file was sent.
  void Write(Response response, bool keep, unsigned version, bool headOnly);

 private:
  void WriteChunk(bool keep);

  SessionLink& link_;
  const platform::logging::Logger& log_;
  std::shared_ptr<const FileBody> file_;
  std::uint64_t offset_ = 0;
  std::vector<char> outgoing_;
};

}  // namespace platform::http::detail
