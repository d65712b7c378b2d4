#include "platform/http/HttpSessionFile.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/http/HttpSession.h"

namespace platform::http::detail {

void SessionFileWriter::Write(Response response, bool keep) {
  auto head = session_.MakeHead(response);
  head->content_length(response.file->Size());
  head->keep_alive(keep);
  file_ = std::move(response.file);
  offset_ = 0;
  session_.WriteHead(std::move(head), [this, keep] {
    if (session_.IsHead()) offset_ = file_->Size();
    WriteChunk(keep);
  });
}

void SessionFileWriter::WriteChunk(bool keep) {
  if (session_.Closed()) return;
  if (offset_ >= file_->Size()) {
    file_.reset();
    outgoing_ = {};
    return session_.FinishExchange(keep);
  }
  outgoing_.resize(kResponseChunkBytes);
  std::size_t n = 0;
  try {
    n = file_->ReadAt(offset_, {outgoing_.data(), outgoing_.size()});
  } catch (const std::system_error& e) {
    session_.Server().log.Error(e, "Reading a served file failed");
    return session_.Close();
  }
  // A file that shrank under us can no longer match the length already sent.
  if (n == 0) return session_.Close();
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_->Size() - offset_));
  session_.ArmWriteTimer();
  net::async_write(
      session_.Socket(), net::buffer(outgoing_.data(), n),
      [self = session_.shared_from_this(), this, keep](beast::error_code ec, std::size_t written) {
        session_.Timer().Disarm();
        if (ec) return session_.Close();
        offset_ += written;
        WriteChunk(keep);
      });
}

}  // namespace platform::http::detail
