#include "platform/http/HttpSessionFile.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/http/HttpLimits.h"

namespace platform::http::detail {

void SessionFileWriter::Write(Response response, bool keep, unsigned version, bool headOnly) {
  auto head = MakeHead(response, version);
  head->content_length(response.file->Size());
  head->keep_alive(keep);
  file_ = std::move(response.file);
  offset_ = 0;
  link_.WriteHead(std::move(head), [this, keep, headOnly] {
    if (headOnly) offset_ = file_->Size();
    WriteChunk(keep);
  });
}

void SessionFileWriter::WriteChunk(bool keep) {
  if (link_.Closed()) return;
  if (offset_ >= file_->Size()) {
    file_.reset();
    outgoing_ = {};
    return link_.Events().FinishExchange(keep);
  }
  outgoing_.resize(kResponseChunkBytes);
  std::size_t n = 0;
  try {
    n = file_->ReadAt(offset_, {outgoing_.data(), outgoing_.size()});
  } catch (const std::system_error& e) {
    log_.Error(e, "Reading a served file failed");
    return link_.Close();
  }
  // A file that shrank under us can no longer match the length already sent.
  if (n == 0) return link_.Close();
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_->Size() - offset_));
  link_.ArmWriteTimer();
  net::async_write(link_.Socket(), net::buffer(outgoing_.data(), n),
                   [this, hold = link_.Hold(), keep](beast::error_code ec, std::size_t written) {
                     link_.Timer().Disarm();
                     if (ec) return link_.Close();
                     offset_ += written;
                     WriteChunk(keep);
                   });
}

}  // namespace platform::http::detail
